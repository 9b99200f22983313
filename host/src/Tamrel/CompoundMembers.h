/*
 * Compares, hashes, measures, copies, saves and loads a map from interned names to object
 * pointers, for the compound classes that call it. Null members are allowed in memory: they
 * compare, hash and count as entries, but are not saved. Saving and loading mirror each other: a
 * container named by the caller's `classEntry`, holding one directory with an entry per member.
 */
#ifndef TAMREL_COMPOUNDMEMBERS_H
#define TAMREL_COMPOUNDMEMBERS_H

// What compound data and compound objects do with their named members,
// written once for both maps (name to data, name to object).

#include "Tamrel/IndexedIO.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/Object.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Tamrel
{
namespace CompoundMembers
{

const InternedString g_membersEntry( "members" );
constexpr int g_ioVersion = 1;

template<typename Map>
bool equal( const Map &a, const Map &b )
{
    // With equal sizes and unique names, finding each name of `a` in `b` is enough; `b` needs no
    // second pass.
    if( a.size() != b.size() )
    {
        return false;
    }
    for( const auto &member : a )
    {
        auto it = b.find( member.first );
        if( it == b.end() )
        {
            return false;
        }
        if( !member.second || !it->second )
        {
            // At least one is null here: two nulls are equal, a null and an object are not.
            if( member.second != it->second )
            {
                return false;
            }
            continue;
        }
        if( !member.second->isEqualTo( it->second.get() ) )
        {
            return false;
        }
    }
    return true;
}

template<typename Map>
void hash( const Map &map, MurmurHash &h )
{
    // The map is ordered by string identity, which differs between
    // processes; hash in text order so the hash does not.
    std::vector<const typename Map::value_type *> members;
    members.reserve( map.size() );
    for( const auto &member : map )
    {
        members.push_back( &member );
    }
    std::sort( members.begin(), members.end(),
               []( const auto *a, const auto *b ) { return a->first.string() < b->first.string(); } );
    for( const auto *member : members )
    {
        h.append( member->first );
        if( member->second )
        {
            member->second->hash( h );
        }
        else
        {
            // Marks the null, so that a member set to null hashes differently from a missing one.
            h.append( 0 );
        }
    }
    h.append( static_cast<std::uint64_t>( members.size() ) );
}

template<typename Map>
std::size_t memoryUsage( const Map &map )
{
    std::size_t result = sizeof( Map );
    for( const auto &member : map )
    {
        result += sizeof( typename Map::value_type ) + 4 * sizeof( void * );
        if( member.second )
        {
            // An object held under two names is counted twice.
            result += member.second->memoryUsage();
        }
    }
    return result;
}

template<typename Map>
void copy( const Map &from, Map &to, Object::CopyContext &context )
{
    // `from` and `to` must be different maps, or this would empty the source.
    to.clear();
    for( const auto &member : from )
    {
        to[member.first] = context.copy( member.second.get() );
    }
}

template<typename Map>
void save( const Map &map, Object::SaveContext &context, const std::string &classEntry )
{
    IndexedIOPtr container = context.container( classEntry, g_ioVersion );
    // Made even for an empty map, since `load` requires it.
    IndexedIOPtr members = container->createSubdirectory( g_membersEntry );
    for( const auto &member : map )
    {
        // A null member has no stored form; it is left out.
        if( member.second )
        {
            // A map {a: x, b: null} is thus read back as {a: x}, which `equal` tells apart by
            // size, 1 against 2.
            context.save( member.second.get(), members.get(), member.first );
        }
    }
}

template<typename Map>
void load( Map &map, Object::LoadContext &context, const std::string &classEntry )
{
    using Member = typename Map::mapped_type::element_type;
    int ioVersion = 0;
    ConstIndexedIOPtr container = context.container( classEntry, ioVersion );
    ConstIndexedIOPtr members = Object::LoadContext::requireDirectory( container.get(), g_membersEntry );
    IndexedIO::EntryIDList names;
    members->entryIds( names );
    map.clear();
    for( const auto &name : names )
    {
        map[name] = context.load<Member>( members.get(), name );
    }
}

} // namespace CompoundMembers
} // namespace Tamrel

#endif // TAMREL_COMPOUNDMEMBERS_H
