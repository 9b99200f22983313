#ifndef TAMREL_COMPOUNDDATA_H
#define TAMREL_COMPOUNDDATA_H

#include "Tamrel/Data.h"
#include "Tamrel/Exception.h"

#include <map>

namespace Tamrel
{

TAMREL_DECLARE_PTR( CompoundData )

using CompoundDataMap = std::map<InternedString, DataPtr>;

/// Named data. Saved as the class level "CompoundDataBase" holding the
/// directory "members", one object directory per member.
class CompoundData : public Data
{
  public:
    TAMREL_DECLARE_OBJECT( CompoundData, Data )

    using ValueType = CompoundDataMap;

    CompoundData() = default;
    explicit CompoundData( const CompoundDataMap &members ) : m_members( members ) {}
    explicit CompoundData( CompoundDataMap &&members ) : m_members( std::move( members ) ) {}
    ~CompoundData() override = default;

    const CompoundDataMap &readable() const { return m_members; }
    CompoundDataMap &writable() { return m_members; }

    /// The member `name` as a `T`, or null when it is missing or of another
    /// class. With `throwExceptions`, those cases raise
    /// `InvalidArgumentException` instead.
    template<typename T = Data>
    T *member( const InternedString &name, bool throwExceptions = false );
    template<typename T = Data>
    const T *member( const InternedString &name, bool throwExceptions = false ) const;
    /// As above; a missing member is first created as a default `T` when
    /// `createIfMissing` is set.
    template<typename T = Data>
    T *member( const InternedString &name, bool throwExceptions, bool createIfMissing );

  private:
    static void throwMissingMember( const InternedString &name );
    static void throwWrongMemberType( const InternedString &name, const Data *member, const char *expected );
    CompoundDataMap m_members;
};

template<typename T>
const T *CompoundData::member( const InternedString &name, bool throwExceptions ) const
{
    auto it = m_members.find( name );
    if( it == m_members.end() || !it->second )
    {
        if( throwExceptions )
        {
            throwMissingMember( name );
        }
        return nullptr;
    }
    const T *result = runTimeCast<const T>( it->second.get() );
    if( !result && throwExceptions )
    {
        throwWrongMemberType( name, it->second.get(), T::staticTypeName() );
    }
    return result;
}

template<typename T>
T *CompoundData::member( const InternedString &name, bool throwExceptions )
{
    return const_cast<T *>( static_cast<const CompoundData *>( this )->member<T>( name, throwExceptions ) );
}

template<typename T>
T *CompoundData::member( const InternedString &name, bool throwExceptions, bool createIfMissing )
{
    auto it = m_members.find( name );
    if( ( it == m_members.end() || !it->second ) && createIfMissing )
    {
        boost::intrusive_ptr<T> created( new T() );
        m_members[name] = created;
        return created.get();
    }
    return member<T>( name, throwExceptions );
}

} // namespace Tamrel

#endif // TAMREL_COMPOUNDDATA_H
