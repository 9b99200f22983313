#include "Tamrel/CompoundObject.h"

#include <algorithm>
#include <vector>

namespace Tamrel
{

namespace
{

const InternedString g_membersEntry( "members" );
const std::string g_classEntry( "CompoundObject" );
constexpr int g_ioVersion = 1;

} // namespace

TAMREL_DEFINE_OBJECT( CompoundObject, CompoundObjectTypeId )

bool CompoundObject::isEqualTo( const Object *other ) const
{
    if( !Object::isEqualTo( other ) )
    {
        return false;
    }
    const ObjectMap &otherMembers = static_cast<const CompoundObject *>( other )->m_members;
    if( otherMembers.size() != m_members.size() )
    {
        return false;
    }
    for( const auto &member : m_members )
    {
        auto it = otherMembers.find( member.first );
        if( it == otherMembers.end() )
        {
            return false;
        }
        if( !member.second || !it->second )
        {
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

void CompoundObject::hash( MurmurHash &h ) const
{
    Object::hash( h );
    // In text order, which is the same in every process (the map's order
    // is not).
    std::vector<const ObjectMap::value_type *> members;
    members.reserve( m_members.size() );
    for( const auto &member : m_members )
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
            h.append( 0 );
        }
    }
    h.append( static_cast<std::uint64_t>( members.size() ) );
}

std::size_t CompoundObject::memoryUsage() const
{
    std::size_t result = Object::memoryUsage() + sizeof( ObjectMap );
    for( const auto &member : m_members )
    {
        result += sizeof( ObjectMap::value_type ) + 4 * sizeof( void * );
        if( member.second )
        {
            result += member.second->memoryUsage();
        }
    }
    return result;
}

void CompoundObject::copyFrom( const Object *other, CopyContext &context )
{
    Object::copyFrom( other, context );
    m_members.clear();
    for( const auto &member : static_cast<const CompoundObject *>( other )->m_members )
    {
        m_members[member.first] = context.copy( member.second.get() );
    }
}

void CompoundObject::saveMembers( SaveContext &context ) const
{
    Object::saveMembers( context );
    IndexedIOPtr container = context.container( g_classEntry, g_ioVersion );
    IndexedIOPtr members = container->createSubdirectory( g_membersEntry );
    for( const auto &member : m_members )
    {
        // A null member has no stored form; it is left out.
        if( member.second )
        {
            context.save( member.second.get(), members.get(), member.first );
        }
    }
}

void CompoundObject::loadMembers( LoadContext &context )
{
    Object::loadMembers( context );
    int ioVersion = 0;
    ConstIndexedIOPtr container = context.container( g_classEntry, ioVersion );
    ConstIndexedIOPtr members = LoadContext::requireDirectory( container.get(), g_membersEntry );
    IndexedIO::EntryIDList names;
    members->entryIds( names );
    m_members.clear();
    for( const auto &name : names )
    {
        m_members[name] = context.load( members.get(), name );
    }
}

} // namespace Tamrel
