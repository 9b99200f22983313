#ifndef TAMRELUSD_VALIDNAMES_H
#define TAMRELUSD_VALIDNAMES_H

// The names host names are given in USD where USD cannot hold them as they
// stand: one rule for locations, attributes and primitive variables, on every
// path that brings host names into USD (writing a scene, presenting a scene
// cache as a layer), so that a name is renamed the same way wherever it goes
// and a file read one way names what the other way wrote. Not installed.

#include <pxr/base/tf/token.h>

#include <cstddef>
#include <string>
#include <unordered_set>

namespace TamrelUSD
{

namespace ValidNames
{

// Whether USD takes `name` as a prim name, UTF-8 identifiers ("café")
// included.
bool isValidName( const std::string &name );

// The prim name for a host name. A name USD takes is kept as it is; any
// other is made an ASCII identifier, deterministically and as files written
// so far have it: a leading digit gets a "_" before it and every other
// character that may not stand in an identifier becomes "_" ("1abc" is
// "_1abc", "a b" is "a_b", "" is "_").
PXR_NS::TfToken validName( const std::string &name );

// Whether USD takes `name` as a property name: identifiers joined by ":".
bool isValidPropertyName( const std::string &name );

// The property name for a host attribute or variable name: kept when USD
// takes it; otherwise each part between ":" made valid as `validName` makes
// a prim name ("user:a b" is "user:a_b", "user:" is "user:_").
std::string validPropertyName( const std::string &name );

// `candidate` when `taken` refuses it not, otherwise the first of
// "candidate_1", "candidate_2"... that it does not refuse. How two names
// that meet once made valid stay apart: the name given first keeps it, the
// other takes a suffix.
template<typename Taken>
std::string distinctName( const std::string &candidate, const Taken &taken )
{
    std::string name = candidate;
    for( std::size_t k = 1; taken( name ); ++k )
    {
        name = candidate + "_" + std::to_string( k );
    }
    return name;
}

// As above, for the names `used` holds; the name returned is added to it.
std::string distinctName( const std::string &candidate, std::unordered_set<std::string> &used );

} // namespace ValidNames

} // namespace TamrelUSD

#endif // TAMRELUSD_VALIDNAMES_H
