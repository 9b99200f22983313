/*
 * Makes host names fit USD. Names USD accepts come back unchanged; the rest are rewritten one
 * identifier at a time, and `distinctName` then keeps apart names that rewriting made equal.
 */
#include "ValidNames.h"

#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/sdf/path.h>

PXR_NAMESPACE_USING_DIRECTIVE

namespace TamrelUSD
{

namespace ValidNames
{

bool isValidName( const std::string &name )
{
    return SdfPath::IsValidIdentifier( name );
}

TfToken validName( const std::string &name )
{
    if( isValidName( name ) )
    {
        return TfToken( name );
    }
    // `TfMakeValidIdentifier` would overwrite a leading digit with "_", making "1a" and "2a" both
    // "_a"; the prefix keeps the digit.
    if( !name.empty() && name[0] >= '0' && name[0] <= '9' )
    {
        return TfToken( TfMakeValidIdentifier( "_" + name ) );
    }
    return TfToken( TfMakeValidIdentifier( name ) );
}

bool isValidPropertyName( const std::string &name )
{
    return SdfPath::IsValidNamespacedIdentifier( name );
}

std::string validPropertyName( const std::string &name )
{
    if( isValidPropertyName( name ) )
    {
        return name;
    }
    // Split by hand: every ":" parts two names, an empty one included.
    std::string result;
    std::size_t start = 0;
    // For "user:" the second pass starts at 5, the string's length, where `substr` still gives an
    // empty part.
    while( true )
    {
        const std::size_t end = name.find( ':', start );
        result +=
            validName( name.substr( start, end == std::string::npos ? std::string::npos : end - start ) ).GetString();
        if( end == std::string::npos )
        {
            return result;
        }
        result += ':';
        start = end + 1;
    }
}

std::string distinctName( const std::string &candidate, std::unordered_set<std::string> &used )
{
    std::string name = distinctName( candidate, [&used]( const std::string &n ) { return used.count( n ) != 0; } );
    used.insert( name );
    return name;
}

} // namespace ValidNames

} // namespace TamrelUSD
