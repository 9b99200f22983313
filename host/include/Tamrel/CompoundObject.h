#ifndef TAMREL_COMPOUNDOBJECT_H
#define TAMREL_COMPOUNDOBJECT_H

#include "Tamrel/Object.h"

#include <map>

namespace Tamrel
{

TAMREL_DECLARE_PTR( CompoundObject )

/// Named objects of any class. Saved as the class level "CompoundObject"
/// holding the directory "members", one object directory per member.
class CompoundObject : public Object
{
  public:
    TAMREL_DECLARE_OBJECT( CompoundObject, Object )

    using ObjectMap = std::map<InternedString, ObjectPtr>;

    CompoundObject() = default;
    ~CompoundObject() override = default;

    const ObjectMap &members() const { return m_members; }
    ObjectMap &members() { return m_members; }

    /// The member `name` as a `T`, or null when it is missing or of another
    /// class.
    template<typename T = Object>
    T *member( const InternedString &name )
    {
        auto it = m_members.find( name );
        return it == m_members.end() ? nullptr : runTimeCast<T>( it->second.get() );
    }
    template<typename T = Object>
    const T *member( const InternedString &name ) const
    {
        auto it = m_members.find( name );
        return it == m_members.end() ? nullptr : runTimeCast<const T>( it->second.get() );
    }

  private:
    ObjectMap m_members;
};

} // namespace Tamrel

#endif // TAMREL_COMPOUNDOBJECT_H
