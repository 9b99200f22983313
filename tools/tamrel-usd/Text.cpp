/*
 * Decodes UTF-8 and escapes what a terminal should not receive raw. The escaping loop first
 * handles printable ASCII, then controls with a letter escape; for the rest it asks for the
 * character's length and, if it has one, its code point. Characters above the C1 controls are
 * copied whole and the others go out as hex bytes.
 */
#include "Text.h"

using namespace TamrelUSDTool;

namespace
{

// Plain `char` may be signed, which would make bytes from 0x80 up negative and break the range
// tests and shifts.
unsigned char byteAt( const std::string &text, std::size_t at )
{
    return static_cast<unsigned char>( text[at] );
}

// False past the end as well, so a sequence cut off by the end of the text counts as malformed.
bool continuation( const std::string &text, std::size_t at, unsigned char low = 0x80, unsigned char high = 0xbf )
{
    if( at >= text.size() )
    {
        return false;
    }
    const unsigned char c = byteAt( text, at );
    return c >= low && c <= high;
}

const char g_hexDigits[] = "0123456789abcdef";

void appendByte( std::string &out, unsigned char c )
{
    out += "\\x";
    out += g_hexDigits[c >> 4];
    out += g_hexDigits[c & 0xf];
}

} // namespace

std::size_t Text::characterLength( const std::string &text, std::size_t at )
{
    if( at >= text.size() )
    {
        return 0;
    }
    // The well-formed sequences of the Unicode standard (its table 3-7):
    // the second byte's range depends on the first, which rules out
    // overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char c = byteAt( text, at );
    if( c < 0x80 )
    {
        return 1;
    }
    // 0x80 to 0xbf only continue a character, and 0xc0 and 0xc1 could only begin overlong forms.
    if( c >= 0xc2 && c <= 0xdf )
    {
        return continuation( text, at + 1 ) ? 2 : 0;
    }
    if( c >= 0xe0 && c <= 0xef )
    {
        // For example, e0 80 80 would be an overlong U+0000 and ed a0 80 the surrogate U+D800.
        const unsigned char low = c == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = c == 0xed ? 0x9f : 0xbf;
        return continuation( text, at + 1, low, high ) && continuation( text, at + 2 ) ? 3 : 0;
    }
    if( c >= 0xf0 && c <= 0xf4 )
    {
        const unsigned char low = c == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xf4 ? 0x8f : 0xbf;
        return continuation( text, at + 1, low, high ) && continuation( text, at + 2 ) && continuation( text, at + 3 )
                   ? 4
                   : 0;
    }
    return 0;
}

char32_t Text::codePoint( const std::string &text, std::size_t at, std::size_t length )
{
    // Indexed by length, which must be 1 to 4; entry 0 is a filler. For c3 a9, 0xc3 & 0x1f is 3,
    // and ( 3 << 6 ) | 0x29 gives U+00E9.
    static const unsigned char g_leadMasks[] = { 0, 0x7f, 0x1f, 0x0f, 0x07 };
    char32_t result = byteAt( text, at ) & g_leadMasks[length];
    for( std::size_t i = 1; i < length; ++i )
    {
        result = ( result << 6 ) | ( byteAt( text, at + i ) & 0x3f );
    }
    return result;
}

std::string Text::printable( const std::string &text )
{
    std::string result;
    result.reserve( text.size() );
    for( std::size_t i = 0; i < text.size(); )
    {
        const unsigned char c = byteAt( text, i );
        if( c >= 0x20 && c < 0x7f )
        {
            if( c == '\\' )
            {
                // Doubled, so that a literal "\n" in the text differs from an escaped newline.
                result += '\\';
            }
            result += static_cast<char>( c );
            ++i;
            continue;
        }
        static const char g_controls[] = "\a\b\t\n\v\f\r";
        static const char g_letters[] = "abtnvfr";
        bool named = false;
        // The terminating zero is left out of the count, so a NUL byte gets no letter and becomes
        // "\x00".
        for( std::size_t k = 0; k < sizeof( g_letters ) - 1; ++k )
        {
            if( c == static_cast<unsigned char>( g_controls[k] ) )
            {
                result += '\\';
                result += g_letters[k];
                named = true;
            }
        }
        if( named )
        {
            ++i;
            continue;
        }
        // ASCII left at this point is a control or DEL; length 0 sends it to the hex escape.
        const std::size_t length = c < 0x80 ? 0 : characterLength( text, i );
        if( length == 0 || codePoint( text, i, length ) <= 0x9f )
        {
            // A control character (C0, DEL or C1) or a byte that is not
            // UTF-8: each of its bytes, escaped.
            const std::size_t n = length ? length : 1;
            for( std::size_t k = 0; k < n; ++k )
            {
                appendByte( result, byteAt( text, i + k ) );
            }
            // A malformed byte is skipped alone, so decoding resumes at the next one: e2 41
            // becomes "\xe2A".
            i += n;
            continue;
        }
        result.append( text, i, length );
        i += length;
    }
    return result;
}
