/*
 * Defines the classes that hold a single value or a whole vector as a reference-counted `Data`
 * object, with a second layer that adds a geometric interpretation. Two tables near the end pair a
 * name stem with a C++ type. Expanding them produces the traits, which supply ids and names, as
 * well as the class aliases, pointer aliases and extern template declarations. At run time an
 * identity query is answered from the traits of the class it reaches, then passed up to the base
 * class. The value lives only in `TypedData`; `GeometricTypedData` reaches it through that base
 * and stores just the interpretation.
 */
#ifndef TAMREL_TYPEDDATA_H
#define TAMREL_TYPEDDATA_H

#include "Tamrel/Data.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathQuat.h>
#include <Imath/ImathVec.h>
#include <Imath/half.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tamrel
{

/// The id and name of `TypedData<T>`, specialised for every element type
/// below. There is no generic definition: typed data exists only for the
/// listed types, all instantiated in the library.
template<typename T>
struct TypedDataTraits;

/// The id and name of `GeometricTypedData<T>`, for the geometric types.
template<typename T>
struct GeometricTypedDataTraits;

namespace Detail
{

// Imath vectors and colours do not initialise their components; typed data
// made without a value starts at zero (matrices and quaternions at identity,
// boxes empty, as their own constructors do).
template<typename T>
T defaultValue()
{
    // The empty parentheses matter: they value-initialise, so an int gives 0, a bool false, and a
    // string or `std::vector` is empty. A plain local `T value;` would leave the arithmetic types
    // indeterminate.
    return T();
}
// A full specialisation is an ordinary function rather than a template, so it needs `inline` to be
// defined in a header that several source files include. It must also be declared before anything
// uses `defaultValue<half>()`.
template<>
inline half defaultValue<half>()
{
    // Built from a float so that the zero is explicit and does not depend on what the default
    // constructor of `half` does.
    return half( 0.0f );
}

// Relies on the one-argument constructor of the Imath types, which copies that number into each
// component: `V3f( 0 )` is (0, 0, 0), and `Color4f( 0 )` has an alpha of 0 as well. The
// specialisation covers the single value only. A `std::vector` of the same type still uses the
// general template and starts empty, so code that later grows it through `writable()` should pass
// a fill value to `resize`.
#define TAMREL_TYPEDDATA_ZERO_DEFAULT( TYPE )                                                                          \
    template<>                                                                                                         \
    inline TYPE defaultValue<TYPE>()                                                                                   \
    {                                                                                                                  \
        return TYPE( 0 );                                                                                              \
    }
// A new element type whose default constructor leaves its components unset needs a line here too.
// Without one it still compiles, through the general template, but starts with undefined contents.
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::V2i )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::V3i )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::V2f )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::V3f )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::V2d )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::V3d )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::Color3f )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::Color4f )
TAMREL_TYPEDDATA_ZERO_DEFAULT( Imath::Color3<double> )
#undef TAMREL_TYPEDDATA_ZERO_DEFAULT

} // namespace Detail

/// Data holding one value of type `T` (a scalar, an Imath value, a text, or
/// a `std::vector` of one of those). The value is held directly and copied
/// deeply.
///
/// Saved as the single entry "value" in the object's "data" directory:
/// a scalar entry for single-component values (an interned string as a
/// string), an array of the components for Imath values (matrices row by
/// row, quaternions real part first, boxes min then max), and for vectors
/// one bulk array of every element's components (bools, strings and
/// interned strings as arrays of their own kind). Geometric data adds the
/// int entry "interpretation".
template<typename T>
class TypedData : public Data
{
  public:
    using ValueType = T;
    using Ptr = boost::intrusive_ptr<TypedData<T>>;
    using ConstPtr = boost::intrusive_ptr<const TypedData<T>>;
    using BaseClass = Data;

    // Goes through `defaultValue` because a plain `m_value()` would leave the components of Imath
    // vectors and colours unset.
    TypedData() : m_value( Detail::defaultValue<T>() ) {}
    // Copies the value in, so later changes to the caller's variable do not reach this object.
    // `explicit` keeps a bare `T` from turning into a data object unnoticed.
    explicit TypedData( const T &value ) : m_value( value ) {}
    // Takes over the caller's storage, so a large vector is handed in without copying its
    // elements. The inner `std::move` is needed because `value`, having a name, is an lvalue and
    // would otherwise be copied.
    explicit TypedData( T &&value ) : m_value( std::move( value ) ) {}
    ~TypedData() override = default;

    // Returns a reference into this object, not a copy, so the caller must keep the object alive
    // while using it. For vector data, references to elements also stop being valid when a change
    // through `writable()` reallocates the vector.
    const T &readable() const { return m_value; }
    // Gives direct access to the stored value, with no copy made first and no notice of the
    // change. Whoever else holds a pointer to this object sees the edit, and a hash taken earlier
    // describes the old value. Call `copy()` first when the object may be shared.
    T &writable() { return m_value; }

    // Hides the base version in order to return the typed pointer. The cast is unchecked: it
    // relies on `Object::copy()` producing an object of this class or of one derived from it.
    Ptr copy() const { return boost::static_pointer_cast<TypedData<T>>( Object::copy() ); }

    // Virtual, so it reports the class of the actual object, whereas `staticTypeId()` reports the
    // class named in the code. Through a `TypedData<V3f>` pointer to geometric data the two
    // differ: 33 here, 1013 from the static one.
    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        // Compares with the static id on purpose. The virtual `typeId()` would return the derived
        // class's id for a derived object, and this level would then fail to recognise its own.
        // The qualified `Data::` call avoids virtual dispatch, which would come straight back here
        // and recurse without end.
        return typeId == staticTypeId() || Data::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        // Names are compared through `sameTypeName` because `==` on two `const char *` compares
        // addresses, and equal texts can sit at different addresses, for example in different
        // libraries.
        return RunTimeTyped::sameTypeName( typeName, staticTypeName() ) || Data::isInstanceOf( typeName );
    }
    // The traits template is only declared in general, so using this for a type missing from the
    // tables is a compile error rather than a wrong id at run time.
    static TypeId staticTypeId() { return TypedDataTraits<T>::typeId; }
    static const char *staticTypeName() { return TypedDataTraits<T>::typeName; }
    // Names the direct parent only; the levels above `Data` have to be asked of `Data` itself.
    static TypeId baseTypeId() { return Data::staticTypeId(); }
    static const char *baseTypeName() { return Data::staticTypeName(); }

    // Takes any `Object`, so an implementation has to establish that `other` has a matching type
    // before reading its value.
    bool isEqualTo( const Object *other ) const override;
    using Object::hash;
    // Declaring a `hash` here hides the overloads inherited from `Object`; the using-declaration
    // above brings them back, so calls to them on typed data still compile.
    void hash( MurmurHash &h ) const override;
    // `GeometricTypedData` does not override this, so the same body also answers for geometric
    // data.
    std::size_t memoryUsage() const override;

  protected:
    // This and the two functions below are the hooks through which the object's state is copied,
    // saved and loaded. A derived class that adds state overrides them, as `GeometricTypedData`
    // does.
    void copyFrom( const Object *other, CopyContext &context ) override;
    void saveMembers( SaveContext &context ) const override;
    // Fills in an object that already exists, which is why it is not const while `saveMembers` is.
    void loadMembers( LoadContext &context ) override;

  private:
    // Private, so even `GeometricTypedData` has to go through `readable()` and `writable()`.
    T m_value;
};

/// Geometric interpretations of vector data.
struct GeometricData
{
    /// A fixed underlying type, so that numbers outside the list (as read
    /// from elsewhere) are still representable and can be rejected.
    enum Interpretation : int
    {
        // These numbers go into files as the "interpretation" entry, so existing ones must keep
        // their meaning; a new interpretation needs an unused number.
        None = 0,
        Point = 1,
        Normal = 2,
        Vector = 3,
        Color = 4,
        /// Texture coordinates.
        UV = 5,
    };
};

/// Typed data of 2- and 3-component vectors (and vectors of them), which
/// carries a geometric interpretation. New data has `None`.
template<typename T>
class GeometricTypedData : public TypedData<T>
{
  public:
    using ValueType = T;
    using Ptr = boost::intrusive_ptr<GeometricTypedData<T>>;
    using ConstPtr = boost::intrusive_ptr<const GeometricTypedData<T>>;
    using BaseClass = TypedData<T>;

    // The base constructor supplies the zero or empty value, and the member initialiser below
    // supplies `None`.
    GeometricTypedData() = default;
    // Constructors are not inherited here, so both value forms are repeated with the extra
    // argument. Because that argument has a default, one value is enough to call this, and
    // `explicit` is still needed to prevent implicit conversion.
    explicit GeometricTypedData( const T &value, GeometricData::Interpretation interpretation = GeometricData::None )
        : TypedData<T>( value ), m_interpretation( interpretation )
    {
    }
    explicit GeometricTypedData( T &&value, GeometricData::Interpretation interpretation = GeometricData::None )
        : TypedData<T>( std::move( value ) ), m_interpretation( interpretation )
    {
    }
    ~GeometricTypedData() override = default;

    GeometricData::Interpretation getInterpretation() const { return m_interpretation; }
    // Changes the label only: the stored numbers are neither converted nor normalised. The
    // argument is not range-checked either, and the enum's fixed underlying type can hold a number
    // such as 99, so a value cast from an int should be checked before it gets here.
    void setInterpretation( GeometricData::Interpretation interpretation ) { m_interpretation = interpretation; }

    // Redeclared so that copying geometric data yields a geometric pointer. Called through a
    // `TypedData<T>` reference, the base version runs instead and returns the base pointer type.
    Ptr copy() const { return boost::static_pointer_cast<GeometricTypedData<T>>( Object::copy() ); }

    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        // Tries this class, then the plain typed-data level, then `Data`. For a `V3fData` asked
        // about 1013, the test against 33 fails here, and `TypedData<V3f>` then matches its own id
        // 1013. Asked about 2, both of those fail and the question reaches `Data`.
        return typeId == staticTypeId() || TypedData<T>::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        return RunTimeTyped::sameTypeName( typeName, staticTypeName() ) || TypedData<T>::isInstanceOf( typeName );
    }
    // Uses the geometric traits, not those of `TypedData<T>`: the two classes share the same `T`
    // but must have different ids.
    static TypeId staticTypeId() { return GeometricTypedDataTraits<T>::typeId; }
    static const char *staticTypeName() { return GeometricTypedDataTraits<T>::typeName; }
    // The parent is the plain level over the same type, so for `V3fData` this gives 1013 and not
    // the id of `Data`.
    static TypeId baseTypeId() { return TypedData<T>::staticTypeId(); }
    static const char *baseTypeName() { return TypedData<T>::staticTypeName(); }

    // Overridden together with `hash` because this class has state the base cannot see. Keep the
    // two in step: objects that compare equal must hash equally, so whatever `hash` takes in must
    // also be compared here.
    bool isEqualTo( const Object *other ) const override;
    using Object::hash;
    void hash( MurmurHash &h ) const override;

  protected:
    // The `Object::` qualifier is required here though `TypedData` does without it. This class's
    // base depends on `T`, and the compiler does not look up unqualified names such as
    // `CopyContext` in a dependent base.
    void copyFrom( const Object *other, Object::CopyContext &context ) override;
    void saveMembers( Object::SaveContext &context ) const override;
    void loadMembers( Object::LoadContext &context ) override;

  private:
    // The only state this class adds. Another field here would have to be handled in the
    // constructors, `isEqualTo`, `hash`, `copyFrom`, `saveMembers` and `loadMembers`, since the
    // base versions know nothing of it.
    GeometricData::Interpretation m_interpretation = GeometricData::None;
};

/// Sets the interpretation of geometric data; does nothing for other data
/// (and for null).
void setGeometricInterpretation( Data *data, GeometricData::Interpretation interpretation );
/// The interpretation of geometric data; `None` for other data and null.
GeometricData::Interpretation getGeometricInterpretation( const Data *data );

// The element types of the typed-data classes, as (class name stem, type).
// Each stem S gives the classes SData over the type and SVectorData over a
// std::vector of it. These tables drive the class declarations, the library's
// instantiations and `dispatch`.
#define TAMREL_SIMPLE_TYPEDDATA_ELEMENTS( X )                                                                          \
    X( Bool, bool )                                                                                                    \
    X( Char, char )                                                                                                    \
    X( UChar, unsigned char )                                                                                          \
    X( Short, short )                                                                                                  \
    X( UShort, unsigned short )                                                                                        \
    X( Int, int )                                                                                                      \
    X( UInt, unsigned int )                                                                                            \
    X( Int64, std::int64_t )                                                                                           \
    X( UInt64, std::uint64_t )                                                                                         \
    X( Half, half )                                                                                                    \
    X( Float, float )                                                                                                  \
    X( Double, double )                                                                                                \
    X( String, std::string )                                                                                           \
    X( InternedString, Tamrel::InternedString )                                                                        \
    X( Color3f, Imath::Color3f )                                                                                       \
    X( Color4f, Imath::Color4f )                                                                                       \
    X( Color3d, Imath::Color3<double> )                                                                                \
    X( M33f, Imath::M33f )                                                                                             \
    X( M33d, Imath::M33d )                                                                                             \
    X( M44f, Imath::M44f )                                                                                             \
    X( M44d, Imath::M44d )                                                                                             \
    X( Quatf, Imath::Quatf )                                                                                           \
    X( Quatd, Imath::Quatd )                                                                                           \
    X( Box2i, Imath::Box2i )                                                                                           \
    X( Box3i, Imath::Box3i )                                                                                           \
    X( Box2f, Imath::Box2f )                                                                                           \
    X( Box3f, Imath::Box3f )                                                                                           \
    X( Box2d, Imath::Box2d )                                                                                           \
    X( Box3d, Imath::Box3d )

// A type may appear in only one of the two tables, and only once, because both declaring macros
// specialise `TypedDataTraits` for it and a second specialisation is an error. An entry here needs
// four ids in `TypeIds.h`, two of them for the `DataBase` levels; an entry in the simple table
// needs two.
#define TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( X )                                                                       \
    X( V2i, Imath::V2i )                                                                                               \
    X( V3i, Imath::V3i )                                                                                               \
    X( V2f, Imath::V2f )                                                                                               \
    X( V3f, Imath::V3f )                                                                                               \
    X( V2d, Imath::V2d )                                                                                               \
    X( V3d, Imath::V3d )

// Builds ids by token pasting and names by joining adjacent string literals. For `X( Int, int )`
// this gives `IntData` with id 24 and name "IntData", and `IntVectorData` with id 5 and name
// "IntVectorData". The traits come first, since a specialisation must be declared before anything
// makes the compiler instantiate it. The `extern template` lines tell including files to rely on
// the library's instantiations instead of generating their own.
#define TAMREL_DECLARE_SIMPLE_TYPEDDATA( STEM, TYPE )                                                                  \
    template<>                                                                                                         \
    struct TypedDataTraits<TYPE>                                                                                       \
    {                                                                                                                  \
        static constexpr TypeId typeId = STEM##DataTypeId;                                                             \
        static constexpr const char *typeName = #STEM "Data";                                                          \
    };                                                                                                                 \
    template<>                                                                                                         \
    struct TypedDataTraits<std::vector<TYPE>>                                                                          \
    {                                                                                                                  \
        static constexpr TypeId typeId = STEM##VectorDataTypeId;                                                       \
        static constexpr const char *typeName = #STEM "VectorData";                                                    \
    };                                                                                                                 \
    using STEM##Data = TypedData<TYPE>;                                                                                \
    using STEM##VectorData = TypedData<std::vector<TYPE>>;                                                             \
    TAMREL_DECLARE_PTR_ALIASES( STEM##Data )                                                                           \
    TAMREL_DECLARE_PTR_ALIASES( STEM##VectorData )                                                                     \
    extern template class TypedData<TYPE>;                                                                             \
    extern template class TypedData<std::vector<TYPE>>;

// Gives the plain and the geometric class separate identities over one type. For `V3f`,
// `TypedData` becomes `V3fDataBase` with id 1013, while `GeometricTypedData` becomes `V3fData`
// with id 33; the vector forms get 1019 and 11. Creating a `TypedData<V3f>` directly therefore
// makes a `V3fDataBase`, which carries no interpretation and is not an instance of `V3fData`.
#define TAMREL_DECLARE_GEOMETRIC_TYPEDDATA( STEM, TYPE )                                                               \
    template<>                                                                                                         \
    struct TypedDataTraits<TYPE>                                                                                       \
    {                                                                                                                  \
        static constexpr TypeId typeId = STEM##DataBaseTypeId;                                                         \
        static constexpr const char *typeName = #STEM "DataBase";                                                      \
    };                                                                                                                 \
    template<>                                                                                                         \
    struct TypedDataTraits<std::vector<TYPE>>                                                                          \
    {                                                                                                                  \
        static constexpr TypeId typeId = STEM##VectorDataBaseTypeId;                                                   \
        static constexpr const char *typeName = #STEM "VectorDataBase";                                                \
    };                                                                                                                 \
    template<>                                                                                                         \
    struct GeometricTypedDataTraits<TYPE>                                                                              \
    {                                                                                                                  \
        static constexpr TypeId typeId = STEM##DataTypeId;                                                             \
        static constexpr const char *typeName = #STEM "Data";                                                          \
    };                                                                                                                 \
    template<>                                                                                                         \
    struct GeometricTypedDataTraits<std::vector<TYPE>>                                                                 \
    {                                                                                                                  \
        static constexpr TypeId typeId = STEM##VectorDataTypeId;                                                       \
        static constexpr const char *typeName = #STEM "VectorData";                                                    \
    };                                                                                                                 \
    using STEM##DataBase = TypedData<TYPE>;                                                                            \
    using STEM##VectorDataBase = TypedData<std::vector<TYPE>>;                                                         \
    using STEM##Data = GeometricTypedData<TYPE>;                                                                       \
    using STEM##VectorData = GeometricTypedData<std::vector<TYPE>>;                                                    \
    TAMREL_DECLARE_PTR_ALIASES( STEM##DataBase )                                                                       \
    TAMREL_DECLARE_PTR_ALIASES( STEM##VectorDataBase )                                                                 \
    TAMREL_DECLARE_PTR_ALIASES( STEM##Data )                                                                           \
    TAMREL_DECLARE_PTR_ALIASES( STEM##VectorData )                                                                     \
    extern template class TypedData<TYPE>;                                                                             \
    extern template class TypedData<std::vector<TYPE>>;                                                                \
    extern template class GeometricTypedData<TYPE>;                                                                    \
    extern template class GeometricTypedData<std::vector<TYPE>>;

/// `NamePtr` and `ConstNamePtr` for a class that is already declared.
#define TAMREL_DECLARE_PTR_ALIASES( NAME )                                                                             \
    using NAME##Ptr = boost::intrusive_ptr<NAME>;                                                                      \
    using Const##NAME##Ptr = boost::intrusive_ptr<const NAME>;

// Must stay inside the `Tamrel` namespace, where the traits are specialised and the aliases
// belong, and below the pointer alias macro. The declaring macros may mention that macro before
// its definition, because macro bodies are expanded only at these two lines.
TAMREL_SIMPLE_TYPEDDATA_ELEMENTS( TAMREL_DECLARE_SIMPLE_TYPEDDATA )
TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( TAMREL_DECLARE_GEOMETRIC_TYPEDDATA )

} // namespace Tamrel

#endif // TAMREL_TYPEDDATA_H
