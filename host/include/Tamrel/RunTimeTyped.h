#ifndef TAMREL_RUNTIMETYPED_H
#define TAMREL_RUNTIMETYPED_H

#include "Tamrel/RefCounted.h"
#include "Tamrel/TypeIds.h"

#include <cassert>
#include <string>
#include <vector>

namespace Tamrel
{

TAMREL_DECLARE_PTR( RunTimeTyped )

/// Declares the run-time type functions of `TYPE`, a direct subclass of
/// `BASE`. Put it first in the class body (it leaves the access public) and
/// pair it with `TAMREL_DEFINE_RUNTIMETYPED` (or `TAMREL_DEFINE_OBJECT`) in
/// the source file. Also declares the nested `Ptr`, `ConstPtr` and
/// `BaseClass` names.
#define TAMREL_DECLARE_RUNTIMETYPED( TYPE, BASE )                                                                      \
  public:                                                                                                              \
    using Ptr = boost::intrusive_ptr<TYPE>;                                                                            \
    using ConstPtr = boost::intrusive_ptr<const TYPE>;                                                                 \
    using BaseClass = BASE;                                                                                            \
    Tamrel::TypeId typeId() const override;                                                                            \
    const char *typeName() const override;                                                                             \
    bool isInstanceOf( Tamrel::TypeId typeId ) const override;                                                         \
    bool isInstanceOf( const char *typeName ) const override;                                                          \
    static Tamrel::TypeId staticTypeId();                                                                              \
    static const char *staticTypeName();                                                                               \
    static Tamrel::TypeId baseTypeId();                                                                                \
    static const char *baseTypeName();

/// The implementation part of `TAMREL_DECLARE_RUNTIMETYPED`, for source files,
/// without any registration. `NAME` is the class name as written into files.
/// `PREFIX` is empty for plain classes and `template<>` for specialisations.
#define TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS( PREFIX, TYPE, TYPEID, NAME )                                             \
    PREFIX Tamrel::TypeId TYPE::typeId() const                                                                         \
    {                                                                                                                  \
        return static_cast<Tamrel::TypeId>( TYPEID );                                                                  \
    }                                                                                                                  \
    PREFIX const char *TYPE::typeName() const                                                                          \
    {                                                                                                                  \
        return NAME;                                                                                                   \
    }                                                                                                                  \
    PREFIX Tamrel::TypeId TYPE::staticTypeId()                                                                         \
    {                                                                                                                  \
        return static_cast<Tamrel::TypeId>( TYPEID );                                                                  \
    }                                                                                                                  \
    PREFIX const char *TYPE::staticTypeName()                                                                          \
    {                                                                                                                  \
        return NAME;                                                                                                   \
    }                                                                                                                  \
    PREFIX Tamrel::TypeId TYPE::baseTypeId()                                                                           \
    {                                                                                                                  \
        return TYPE::BaseClass::staticTypeId();                                                                        \
    }                                                                                                                  \
    PREFIX const char *TYPE::baseTypeName()                                                                            \
    {                                                                                                                  \
        return TYPE::BaseClass::staticTypeName();                                                                      \
    }                                                                                                                  \
    PREFIX bool TYPE::isInstanceOf( Tamrel::TypeId typeId ) const                                                      \
    {                                                                                                                  \
        return typeId == static_cast<Tamrel::TypeId>( TYPEID ) || TYPE::BaseClass::isInstanceOf( typeId );             \
    }                                                                                                                  \
    PREFIX bool TYPE::isInstanceOf( const char *typeName ) const                                                       \
    {                                                                                                                  \
        return Tamrel::RunTimeTyped::sameTypeName( typeName, NAME ) || TYPE::BaseClass::isInstanceOf( typeName );      \
    }

/// Defines the run-time type functions of a class declared with
/// `TAMREL_DECLARE_RUNTIMETYPED` and registers its id, name and base with
/// `RunTimeTyped`. Use it in the class's namespace with the plain class name:
/// the name written into files is the text of `TYPE`. Classes derived from
/// `Object` use `TAMREL_DEFINE_OBJECT` instead, which also registers a
/// creator.
#define TAMREL_DEFINE_RUNTIMETYPED( TYPE, TYPEID )                                                                     \
    TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, TYPE, TYPEID, #TYPE )                                                       \
    static const Tamrel::RunTimeTyped::TypeDescription<TYPE> g_##TYPE##RunTimeTypeDescription;

/// Base of every class with a run-time type: an id (an integer written
/// into files, see TypeIds.h), a name and a base class. The checks go
/// through virtual functions, so they work for objects made in any shared
/// library.
class RunTimeTyped : public RefCounted
{
  public:
    using Ptr = RunTimeTypedPtr;
    using ConstPtr = ConstRunTimeTypedPtr;

    RunTimeTyped() = default;
    ~RunTimeTyped() override = default;

    virtual TypeId typeId() const;
    virtual const char *typeName() const;
    /// True when this object's class is `typeId` or derives from it.
    virtual bool isInstanceOf( TypeId typeId ) const;
    virtual bool isInstanceOf( const char *typeName ) const;

    static TypeId staticTypeId();
    static const char *staticTypeName();
    /// RunTimeTyped has no base: `InvalidTypeId` and "".
    static TypeId baseTypeId();
    static const char *baseTypeName();

    /// \name Registry of every class, filled while the libraries load.
    /// Unknown ids and names give `InvalidTypeId`, "" or false.
    //@{
    static TypeId baseTypeId( TypeId typeId );
    static const char *baseTypeName( const char *typeName );
    /// The base classes of `typeId`, nearest first.
    static std::vector<TypeId> baseTypeIds( TypeId typeId );
    /// Every registered class deriving (directly or not) from `typeId`.
    static std::vector<TypeId> derivedTypeIds( TypeId typeId );
    /// True when `typeId` derives from `baseTypeId` (a class does not
    /// inherit from itself).
    static bool inheritsFrom( TypeId typeId, TypeId baseTypeId );
    static bool inheritsFrom( const char *typeName, const char *baseTypeName );
    static TypeId typeIdFromTypeName( const char *typeName );
    static const char *typeNameFromTypeId( TypeId typeId );
    /// Registers a class. Registering the same id again with the same name
    /// and base is harmless; a clash of ids or names is reported as an error
    /// message and the first registration kept.
    static void registerType( TypeId typeId, const char *typeName, TypeId baseTypeId );
    //@}

    /// Registers `T` when constructed; used for static registration objects.
    template<typename T>
    struct TypeDescription
    {
        TypeDescription() { registerType( T::staticTypeId(), T::staticTypeName(), T::baseTypeId() ); }
    };

    /// Text comparison used by the name-based checks (null-safe).
    static bool sameTypeName( const char *a, const char *b );
};

/// `object` cast to `T` when it is an instance of `T`, else null. The check
/// uses `isInstanceOf`, so it works across shared libraries.
template<typename T, typename S>
boost::intrusive_ptr<T> runTimeCast( const boost::intrusive_ptr<S> &object )
{
    if( object && object->isInstanceOf( T::staticTypeId() ) )
    {
        return boost::intrusive_ptr<T>( static_cast<T *>( object.get() ) );
    }
    return boost::intrusive_ptr<T>();
}

template<typename T, typename S>
T *runTimeCast( S *object )
{
    if( object && object->isInstanceOf( T::staticTypeId() ) )
    {
        return static_cast<T *>( object );
    }
    return nullptr;
}

/// Like `runTimeCast`, for when the caller knows the type already; only
/// checked in debug builds.
template<typename T, typename S>
boost::intrusive_ptr<T> assertedStaticCast( const boost::intrusive_ptr<S> &object )
{
    assert( !object || object->isInstanceOf( T::staticTypeId() ) );
    return boost::intrusive_ptr<T>( static_cast<T *>( object.get() ) );
}

} // namespace Tamrel

#endif // TAMREL_RUNTIMETYPED_H
