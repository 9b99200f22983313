#ifndef TAMREL_OBJECT_H
#define TAMREL_OBJECT_H

#include "Tamrel/IndexedIO.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/RunTimeTyped.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace Tamrel
{

TAMREL_DECLARE_PTR( Object )

/// Declares what every concrete `Object` subclass provides on top of
/// `TAMREL_DECLARE_RUNTIMETYPED`: a typed `copy`, comparison, hashing,
/// the member copy and the saving and loading of its members. Each
/// override calls its base class's version first.
#define TAMREL_DECLARE_OBJECT( TYPE, BASE )                                                                            \
    TAMREL_DECLARE_RUNTIMETYPED( TYPE, BASE )                                                                          \
    Ptr copy() const                                                                                                   \
    {                                                                                                                  \
        return boost::static_pointer_cast<TYPE>( Tamrel::Object::copy() );                                             \
    }                                                                                                                  \
    bool isEqualTo( const Tamrel::Object *other ) const override;                                                      \
    using Tamrel::Object::hash;                                                                                        \
    void hash( Tamrel::MurmurHash &h ) const override;                                                                 \
    std::size_t memoryUsage() const override;                                                                          \
                                                                                                                       \
  protected:                                                                                                           \
    void copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context ) override;                       \
    void saveMembers( Tamrel::Object::SaveContext &context ) const override;                                           \
    void loadMembers( Tamrel::Object::LoadContext &context ) override;                                                 \
                                                                                                                       \
  public:

/// Defines the run-time type functions of a concrete `Object` subclass and
/// registers it, with a creator, so that `Object::create` and `Object::load`
/// know it. The class needs a public default constructor. Use in the class's
/// namespace with the plain class name (it is the name written into files).
#define TAMREL_DEFINE_OBJECT( TYPE, TYPEID )                                                                           \
    TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, TYPE, TYPEID, #TYPE )                                                       \
    static const Tamrel::Object::TypeDescription<TYPE> g_##TYPE##ObjectTypeDescription;

/// As `TAMREL_DEFINE_OBJECT`, for abstract classes: registered as a type,
/// without a creator.
#define TAMREL_DEFINE_ABSTRACT_OBJECT( TYPE, TYPEID )                                                                  \
    TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, TYPE, TYPEID, #TYPE )                                                       \
    static const Tamrel::Object::AbstractTypeDescription<TYPE> g_##TYPE##ObjectTypeDescription;

/// Base of every value the host stores, copies, compares, hashes and writes
/// to files.
///
/// Saving object X as `name` in directory D makes the object directory D/name,
/// holding a string entry "type" (X's type name) and a directory "data". What
/// goes into "data" is up to the classes: simple data writes its value
/// there directly, structured classes write one directory per class level
/// (see `SaveContext::container`).
class Object : public RunTimeTyped
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( Object, RunTimeTyped )

    Object() = default;
    ~Object() override = default;

    class CopyContext;
    class SaveContext;
    class LoadContext;

    /// A deep copy. Sub-objects shared within this object stay shared
    /// within the copy.
    ObjectPtr copy() const;

    /// True for objects of the same class with equal members.
    virtual bool isEqualTo( const Object *other ) const;
    bool isNotEqualTo( const Object *other ) const { return !isEqualTo( other ); }
    bool operator==( const Object &other ) const { return isEqualTo( &other ); }
    bool operator!=( const Object &other ) const { return !isEqualTo( &other ); }

    /// Appends this object's type and contents to `h`. Equal objects give
    /// equal hashes.
    virtual void hash( MurmurHash &h ) const;
    MurmurHash hash() const;

    /// An estimate of the bytes used, sub-objects included.
    virtual std::size_t memoryUsage() const;

    /// Writes the object as directory `name` of `directory` (replacing an
    /// existing entry of that name). Throws `IOException` when the store
    /// cannot be written.
    void save( IndexedIOPtr directory, const InternedString &name ) const;
    /// Reads the object saved as `name` in `directory`. Throws `IOException`
    /// when it is missing, of an unknown type or malformed.
    static ObjectPtr load( ConstIndexedIOPtr directory, const InternedString &name );

    /// \name Registry of creatable classes
    //@{
    /// A new default object of the class, or null for an unknown or
    /// abstract class.
    static ObjectPtr create( TypeId typeId );
    static ObjectPtr create( const std::string &typeName );
    /// True for every registered `Object` class, abstract ones included.
    static bool isType( TypeId typeId );
    static bool isType( const std::string &typeName );
    static bool isAbstractType( TypeId typeId );
    static bool isAbstractType( const std::string &typeName );

    using CreatorFn = std::function<ObjectPtr()>;
    /// Registers a class; a null `creator` marks it abstract.
    static void registerType( TypeId typeId, const char *typeName, TypeId baseTypeId, CreatorFn creator );

    template<typename T>
    struct TypeDescription
    {
        TypeDescription()
        {
            Object::registerType( T::staticTypeId(), T::staticTypeName(), T::baseTypeId(),
                                  []() { return ObjectPtr( new T() ); } );
        }
    };
    template<typename T>
    struct AbstractTypeDescription
    {
        AbstractTypeDescription()
        {
            Object::registerType( T::staticTypeId(), T::staticTypeName(), T::baseTypeId(), CreatorFn() );
        }
    };
    //@}

    /// Copies sub-objects during `copy`, keeping shared ones shared.
    class CopyContext
    {
      public:
        CopyContext();
        ~CopyContext();
        CopyContext( const CopyContext & ) = delete;
        CopyContext &operator=( const CopyContext & ) = delete;

        /// A copy of `object` (null for null).
        ObjectPtr copy( const Object *object );
        template<typename T>
        boost::intrusive_ptr<T> copy( const T *object )
        {
            return boost::static_pointer_cast<T>( copy( static_cast<const Object *>( object ) ) );
        }

      private:
        std::map<const Object *, ObjectPtr> m_copies;
    };

    /// Given to `saveMembers`: where a class writes its members.
    class SaveContext
    {
      public:
        /// The object's "data" directory. Simple data writes its value
        /// entries here directly.
        IndexedIO *rawContainer() const { return m_data.get(); }
        /// The directory of one class level: creates data/`className` with
        /// the int entry "ioVersion" = `ioVersion` and returns its
        /// sub-directory "data", for the class's members.
        IndexedIOPtr container( const std::string &className, int ioVersion );
        /// Saves `object` as the object directory `name` inside `directory`
        /// (a directory obtained from this context).
        void save( const Object *object, IndexedIO *directory, const InternedString &name );

      private:
        friend class Object;
        explicit SaveContext( IndexedIOPtr data );
        IndexedIOPtr m_data;
    };

    /// Given to `loadMembers`: where a class finds its members. Every
    /// failure raises `IOException`.
    class LoadContext
    {
      public:
        /// The object's "data" directory.
        const IndexedIO *rawContainer() const { return m_data.get(); }
        /// The sub-directory "data" of the class level `className`, with the
        /// stored "ioVersion" in `ioVersion`. Throws `IOException` when it is
        /// missing or malformed, or when the version is above
        /// `maxIoVersion`.
        ConstIndexedIOPtr container( const std::string &className, int &ioVersion,
                                     int maxIoVersion = std::numeric_limits<int>::max() ) const;
        /// The object saved as `name` inside `directory`.
        ObjectPtr load( const IndexedIO *directory, const InternedString &name ) const;
        /// As above, checking the class: throws `IOException` when the
        /// object is not a `T`.
        template<typename T>
        boost::intrusive_ptr<T> load( const IndexedIO *directory, const InternedString &name ) const
        {
            ObjectPtr o = load( directory, name );
            boost::intrusive_ptr<T> result = runTimeCast<T>( o );
            if( !result )
            {
                throwWrongType( directory, name, o.get(), T::staticTypeName() );
            }
            return result;
        }

        /// The value entry `name` of `directory`, which must be of type
        /// `dataType`; throws `IOException` when it is missing, a directory
        /// or of another type. For reading members written by hand.
        static IndexedIO::Entry requireEntry( const IndexedIO *directory, const InternedString &name,
                                              IndexedIO::DataType dataType );
        /// The sub-directory `name` of `directory`; throws `IOException` when
        /// it is missing or not a directory.
        static ConstIndexedIOPtr requireDirectory( const IndexedIO *directory, const InternedString &name );

      private:
        friend class Object;
        LoadContext( ConstIndexedIOPtr data, int depth );
        [[noreturn]] static void throwWrongType( const IndexedIO *directory, const InternedString &name,
                                                 const Object *object, const char *expected );
        ConstIndexedIOPtr m_data;
        int m_depth;
    };

  protected:
    /// Copies the members of `other`, an object of this class. Overrides
    /// call the base class first.
    virtual void copyFrom( const Object *other, CopyContext &context );
    /// Writes the members; overrides call the base class first.
    virtual void saveMembers( SaveContext &context ) const;
    /// Reads what `saveMembers` wrote; overrides call the base class first.
    virtual void loadMembers( LoadContext &context );

  private:
    static ObjectPtr loadInternal( const IndexedIO *directory, const InternedString &name, int depth );
};

} // namespace Tamrel

#endif // TAMREL_OBJECT_H
