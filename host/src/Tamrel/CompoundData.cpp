#include "Tamrel/CompoundData.h"

#include <algorithm>
#include <vector>

namespace Tamrel
{

namespace
{

const InternedString g_membersEntry( "members" );
// The class level keeps the name it had when compound data was a typed data
// over its map, so stores written then and now read alike.
const std::string g_classEntry( "CompoundDataBase" );
constexpr int g_ioVersion = 1;

} // namespace

TAMREL_DEFINE_OBJECT( CompoundData, CompoundDataTypeId )

bool CompoundData::isEqualTo( const Object *other ) const
{
    if( !Data::isEqualTo( other ) )
    {
        return false;
    }
    const CompoundDataMap &otherMembers = static_cast<const CompoundData *>( other )->m_members;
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

void CompoundData::hash( MurmurHash &h ) const
{
    Data::hash( h );
    // The map is ordered by string identity, which differs between
    // processes; hash in text order so the hash does not.
    std::vector<const CompoundDataMap::value_type *> members;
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

std::size_t CompoundData::memoryUsage() const
{
    std::size_t result = Data::memoryUsage() + sizeof( CompoundDataMap );
    for( const auto &member : m_members )
    {
        result += sizeof( CompoundDataMap::value_type ) + 4 * sizeof( void * );
        if( member.second )
        {
            result += member.second->memoryUsage();
        }
    }
    return result;
}

void CompoundData::copyFrom( const Object *other, CopyContext &context )
{
    Data::copyFrom( other, context );
    m_members.clear();
    for( const auto &member : static_cast<const CompoundData *>( other )->m_members )
    {
        m_members[member.first] = context.copy( member.second.get() );
    }
}

void CompoundData::saveMembers( SaveContext &context ) const
{
    Data::saveMembers( context );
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

void CompoundData::loadMembers( LoadContext &context )
{
    Data::loadMembers( context );
    int ioVersion = 0;
    ConstIndexedIOPtr container = context.container( g_classEntry, ioVersion );
    ConstIndexedIOPtr members = LoadContext::requireDirectory( container.get(), g_membersEntry );
    IndexedIO::EntryIDList names;
    members->entryIds( names );
    m_members.clear();
    for( const auto &name : names )
    {
        m_members[name] = context.load<Data>( members.get(), name );
    }
}

void CompoundData::throwMissingMember( const InternedString &name )
{
    throw InvalidArgumentException( boost::format( "CompoundData: no member \"%1%\"" ) % name.string() );
}

void CompoundData::throwWrongMemberType( const InternedString &name, const Data *member, const char *expected )
{
    throw InvalidArgumentException( boost::format( "CompoundData: member \"%1%\" is a \"%2%\", not a \"%3%\"" ) %
                                    name.string() % member->typeName() % expected );
}

} // namespace Tamrel
