/*
 * Implements compound objects, whose named members may be objects of other kinds than data. Each
 * override runs the `Object` version first, then passes `m_members` to the matching
 * `CompoundMembers` template.
 */
#include "Tamrel/CompoundObject.h"

#include "CompoundMembers.h"

namespace Tamrel
{

namespace
{

// Names the container in stored files, for saving and loading alike: changing it would leave
// existing files unreadable.
const std::string g_classEntry( "CompoundObject" );

} // namespace

TAMREL_DEFINE_OBJECT( CompoundObject, CompoundObjectTypeId )

bool CompoundObject::isEqualTo( const Object *other ) const
{
    return Object::isEqualTo( other ) &&
           CompoundMembers::equal( m_members, static_cast<const CompoundObject *>( other )->m_members );
}

void CompoundObject::hash( MurmurHash &h ) const
{
    Object::hash( h );
    CompoundMembers::hash( m_members, h );
}

std::size_t CompoundObject::memoryUsage() const
{
    return Object::memoryUsage() + CompoundMembers::memoryUsage( m_members );
}

void CompoundObject::copyFrom( const Object *other, CopyContext &context )
{
    Object::copyFrom( other, context );
    // The copy context is passed on, so members are copied within the same operation as their
    // owner.
    CompoundMembers::copy( static_cast<const CompoundObject *>( other )->m_members, m_members, context );
}

void CompoundObject::saveMembers( SaveContext &context ) const
{
    Object::saveMembers( context );
    CompoundMembers::save( m_members, context, g_classEntry );
}

void CompoundObject::loadMembers( LoadContext &context )
{
    Object::loadMembers( context );
    CompoundMembers::load( m_members, context, g_classEntry );
}

} // namespace Tamrel
