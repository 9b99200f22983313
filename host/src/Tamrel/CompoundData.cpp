/*
 * Implements compound data, a map of named data members. Each override runs the `Data` version
 * first, then hands `m_members` to the `CompoundMembers` template of the same purpose. Saving and
 * loading both go through `g_classEntry`, so the two must keep using the same name. The two throw
 * helpers only format the errors for a failed member lookup.
 */
#include "Tamrel/CompoundData.h"

#include "CompoundMembers.h"

namespace Tamrel
{

namespace
{

// The class level keeps the name it had when compound data was a typed data
// over its map, so stores written then and now read alike.
const std::string g_classEntry( "CompoundDataBase" );

} // namespace

TAMREL_DEFINE_OBJECT( CompoundData, CompoundDataTypeId )

bool CompoundData::isEqualTo( const Object *other ) const
{
    // The cast needs `other` to be a `CompoundData`, so the base comparison must stay first in the
    // `&&`.
    return Data::isEqualTo( other ) &&
           CompoundMembers::equal( m_members, static_cast<const CompoundData *>( other )->m_members );
}

void CompoundData::hash( MurmurHash &h ) const
{
    Data::hash( h );
    CompoundMembers::hash( m_members, h );
}

std::size_t CompoundData::memoryUsage() const
{
    return Data::memoryUsage() + CompoundMembers::memoryUsage( m_members );
}

void CompoundData::copyFrom( const Object *other, CopyContext &context )
{
    Data::copyFrom( other, context );
    CompoundMembers::copy( static_cast<const CompoundData *>( other )->m_members, m_members, context );
}

void CompoundData::saveMembers( SaveContext &context ) const
{
    Data::saveMembers( context );
    CompoundMembers::save( m_members, context, g_classEntry );
}

void CompoundData::loadMembers( LoadContext &context )
{
    Data::loadMembers( context );
    CompoundMembers::load( m_members, context, g_classEntry );
}

void CompoundData::throwMissingMember( const InternedString &name )
{
    throw InvalidArgumentException( boost::format( "CompoundData: no member \"%1%\"" ) % name.string() );
}

// `member` must not be null: its type name goes into the message.
void CompoundData::throwWrongMemberType( const InternedString &name, const Data *member, const char *expected )
{
    throw InvalidArgumentException( boost::format( "CompoundData: member \"%1%\" is a \"%2%\", not a \"%3%\"" ) %
                                    name.string() % member->typeName() % expected );
}

} // namespace Tamrel
