/*
 * Translates names and paths between their external form and an internal one in which hyphens and
 * parentheses are replaced by runs of underscores of different lengths. Single names pass through
 * a chain of three regex rules, skipped when a cheap text search finds nothing to replace. Paths
 * are translated name by name, and the internal form of a non-empty path also starts with a
 * reserved root name, which is dropped on the way back. The rules and names are constants built at
 * load time, in the order they are declared, since later ones use earlier ones.
 */
#include "TamrelUSD/SceneCacheDataAlgo.h"

#include <boost/regex.hpp>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

const Tamrel::InternedString g_internalRootName( "__TAMRELUSD_ROOT" );
// Must stay below g_internalRootName, from which it is built: constants of one source file are
// initialised in order of declaration.
const TfToken g_internalRootNameToken( g_internalRootName.string() );

const std::string g_hyphen( "-" );
const std::string g_hyphenSubstitute( "_____" );
const std::string g_openingParenthesis( "(" );
const std::string g_openingParenthesisSub( "____" );
const std::string g_closingParenthesis( ")" );
const std::string g_closingParenthesisSub( "___" );

/// One replacement over a whole name: leftmost match first, matches do not
/// overlap, the replacement is inserted literally.
struct Rule
{
    Rule( const std::string &pattern, const std::string &replacement )
        : pattern( pattern, boost::regex::perl ), replacement( replacement )
    {
    }

    std::string apply( const std::string &text ) const
    {
        return boost::regex_replace( text, pattern, replacement, boost::regex_constants::format_literal );
    }

    // A compiled expression is safe to match from several threads at once.
    const boost::regex pattern;
    const std::string replacement;
};

const Rule g_filterHyphenToInternal( "-", g_hyphenSubstitute );
// The parenthesis is escaped because a bare one would open a group in the pattern. The patterns of
// the reverse rules are plain underscores and need no escape.
const Rule g_filterOpeningParenthesisToInternal( "\\(", g_openingParenthesisSub );
const Rule g_filterClosingParenthesisToInternal( "\\)", g_closingParenthesisSub );
const Rule g_filterHyphenFromInternal( g_hyphenSubstitute, g_hyphen );
const Rule g_filterOpeningParenthesisFromInternal( g_openingParenthesisSub, g_openingParenthesis );
const Rule g_filterClosingParenthesisFromInternal( g_closingParenthesisSub, g_closingParenthesis );

bool needsSubstitution( const std::string &name, const char *characters )
{
    return name.find_first_of( characters ) != std::string::npos;
}

} // namespace

namespace TamrelUSD
{
namespace SceneCacheDataAlgo
{

Tamrel::InternedString internalRootName()
{
    return g_internalRootName;
}

TfToken internalRootNameToken()
{
    return g_internalRootNameToken;
}

std::string toInternalName( const Tamrel::InternedString &name )
{
    const std::string &text = name.string();
    // Most names have nothing to substitute; they need no regex work.
    if( !needsSubstitution( text, "-()" ) )
    {
        return text;
    }
    // The substitutes contain no hyphen or parenthesis, so no rule touches the output of another.
    // For example, "a-b(c)" becomes "a_____b____c___".
    return g_filterClosingParenthesisToInternal.apply(
        g_filterOpeningParenthesisToInternal.apply( g_filterHyphenToInternal.apply( text ) ) );
}

std::string fromInternalName( const Tamrel::InternedString &name )
{
    const std::string &text = name.string();
    // One search for the shortest substitute is enough: three underscores also occur inside the
    // runs of four and five.
    if( text.find( g_closingParenthesisSub ) == std::string::npos )
    {
        return text;
    }
    // The longest run must go first. In "a_____b____c___" the five become "-", then the four "(",
    // then the three ")", giving "a-b(c)"; starting with three would break up the longer runs.
    return g_filterClosingParenthesisFromInternal.apply(
        g_filterOpeningParenthesisFromInternal.apply( g_filterHyphenFromInternal.apply( text ) ) );
}

std::vector<Tamrel::InternedString> toInternalPath( const std::vector<Tamrel::InternedString> &path )
{
    std::vector<Tamrel::InternedString> result;
    // An empty path stays empty and gets no root name. Otherwise { "a-b", "c" } becomes {
    // "__TAMRELUSD_ROOT", "a_____b", "c" }.
    if( path.empty() )
    {
        return result;
    }
    result.reserve( path.size() + 1 );
    result.push_back( g_internalRootName );
    for( const auto &name : path )
    {
        result.emplace_back( toInternalName( name ) );
    }
    return result;
}

std::vector<Tamrel::InternedString> fromInternalPath( const std::vector<Tamrel::InternedString> &path )
{
    std::vector<Tamrel::InternedString> result;
    result.reserve( path.size() );
    for( std::size_t i = 0; i < path.size(); ++i )
    {
        // The root name is dropped at the front alone; further down it is translated like other
        // names. A path without it is accepted too.
        if( i == 0 && path[i] == g_internalRootName )
        {
            continue;
        }
        result.emplace_back( fromInternalName( path[i] ) );
    }
    return result;
}

} // namespace SceneCacheDataAlgo
} // namespace TamrelUSD
