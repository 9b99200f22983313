#ifndef TAMREL_INDEXEDIO_H
#define TAMREL_INDEXEDIO_H

#include "Tamrel/InternedString.h"
#include "Tamrel/RefCounted.h"

#include <Imath/half.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Tamrel
{

TAMREL_DECLARE_PTR( IndexedIO )

/// A hierarchical store: directories holding named entries, each entry
/// either a sub-directory or a typed value (a scalar, an array of a basic
/// type, a string, or an array of strings). Scene-cache files are one of
/// these on disk.
///
/// A handle points at one directory of the store; `subdirectory` and
/// `directory` return handles to others in the same store. Handles share
/// the store, which stays alive as long as any handle does.
class IndexedIO : public RefCounted
{
  public:
    /// Open modes (bit flags as the scene libraries use them).
    enum OpenMode : unsigned
    {
        Read = 1,
        Write = 2,
        Append = 4,
    };

    /// What to do when a named directory does not exist.
    enum MissingBehaviour
    {
        ThrowIfMissing = 0,
        NullIfMissing = 1,
        CreateIfMissing = 2,
    };

    enum EntryType
    {
        Directory = 0,
        File = 1,
    };

    /// The type of a value entry.
    enum DataType
    {
        Invalid = 0,
        Float,
        FloatArray,
        Double,
        DoubleArray,
        Int,
        IntArray,
        String,
        StringArray,
        UInt,
        UIntArray,
        Char,
        CharArray,
        UChar,
        UCharArray,
        Half,
        HalfArray,
        Short,
        ShortArray,
        UShort,
        UShortArray,
        Int64,
        Int64Array,
        UInt64,
        UInt64Array,
        InternedStringArray,
        Bool,
        BoolArray,
    };

    using EntryID = InternedString;
    using EntryIDList = std::vector<EntryID>;
    using EntryPath = std::vector<EntryID>;

    /// Describes one entry of a directory.
    class Entry
    {
      public:
        Entry() = default;
        Entry( const EntryID &id, EntryType entryType, DataType dataType, std::uint64_t arrayLength )
            : m_id( id ), m_entryType( entryType ), m_dataType( dataType ), m_arrayLength( arrayLength )
        {
        }
        const EntryID &id() const { return m_id; }
        EntryType entryType() const { return m_entryType; }
        /// `Invalid` for directories.
        DataType dataType() const { return m_dataType; }
        bool isArray() const;
        /// The number of elements of an array entry. Throws
        /// `IOException` for scalars and directories.
        std::uint64_t arrayLength() const;

      private:
        EntryID m_id;
        EntryType m_entryType = Directory;
        DataType m_dataType = Invalid;
        std::uint64_t m_arrayLength = 0;
    };

    /// The path of the top directory, the empty path.
    static const EntryPath rootPath;

    /// Opens the store in `path` at directory `root` with `mode`, choosing
    /// the implementation by the file's extension. `metadata` may be null;
    /// implementations that support it store it with the file when writing.
    /// Throws `IOException` for an unknown extension or a file that cannot
    /// be opened.
    static IndexedIOPtr create( const std::string &path, const EntryPath &root, unsigned mode,
                                const class CompoundData *metadata = nullptr );

    using CreatorFn = std::function<IndexedIOPtr( const std::string &path, const EntryPath &root, unsigned mode,
                                                  const class CompoundData *metadata )>;
    /// Registers the implementation for files ending in `extension`
    /// (with its leading dot, for example ".scc"). Extensions are matched
    /// without regard to ASCII case.
    static void registerCreator( const std::string &extension, CreatorFn creator );
    /// The creator registered for `extension`, or an empty function (lets a
    /// format reuse another's store under its own extension).
    static CreatorFn creator( const std::string &extension );
    static std::vector<std::string> supportedExtensions();

    ~IndexedIO() override = default;

    virtual unsigned openMode() const = 0;

    /// The name of this directory (the empty id for the top).
    virtual const EntryID &currentEntryId() const = 0;
    /// The path of this directory from the top of the store.
    virtual void path( EntryPath &result ) const = 0;

    virtual bool hasEntry( const EntryID &name ) const = 0;
    /// Throws `IOException` when there is no such entry.
    virtual Entry entry( const EntryID &name ) const = 0;
    /// The names of every entry, in the order they were written.
    virtual void entryIds( EntryIDList &names ) const = 0;
    virtual void entryIds( EntryIDList &names, EntryType type ) const = 0;

    /// A handle to the sub-directory `name`. With `CreateIfMissing`, the
    /// store must be writable. `ThrowIfMissing` raises `IOException`.
    virtual IndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing = ThrowIfMissing ) = 0;
    virtual ConstIndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing = ThrowIfMissing ) const = 0;
    virtual IndexedIOPtr createSubdirectory( const EntryID &name ) = 0;
    /// A handle to the directory at `path` from the top of the store.
    virtual IndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing = ThrowIfMissing ) = 0;
    virtual ConstIndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing = ThrowIfMissing ) const = 0;
    /// Null at the top.
    virtual IndexedIOPtr parentDirectory() = 0;
    virtual ConstIndexedIOPtr parentDirectory() const = 0;

    virtual void remove( const EntryID &name ) = 0;
    /// Writes pending data to the file; also done when the last handle of a
    /// writable store goes away. Throws `IOException` when writing fails.
    virtual void commit() = 0;

    // Writing. A name may be written once per directory; writing an
    // existing name replaces it. Throws `IOException` on a read-only store.
#define TAMREL_INDEXEDIO_VALUE_TYPES( X )                                                                              \
    X( float )                                                                                                         \
    X( double )                                                                                                        \
    X( half ) X( int ) X( std::int64_t ) X( std::uint64_t ) X( unsigned int ) X( char ) X( unsigned char ) X( short )  \
        X( unsigned short )
#define TAMREL_INDEXEDIO_DECLARE_WRITE( T )                                                                            \
    virtual void write( const EntryID &name, const T *values, std::uint64_t arrayLength ) = 0;                         \
    virtual void write( const EntryID &name, const T &value ) = 0;
    TAMREL_INDEXEDIO_VALUE_TYPES( TAMREL_INDEXEDIO_DECLARE_WRITE )
#undef TAMREL_INDEXEDIO_DECLARE_WRITE
    virtual void write( const EntryID &name, const std::string &value ) = 0;
    virtual void write( const EntryID &name, const std::string *values, std::uint64_t arrayLength ) = 0;
    virtual void write( const EntryID &name, const InternedString *values, std::uint64_t arrayLength ) = 0;
    virtual void write( const EntryID &name, bool value ) = 0;
    virtual void write( const EntryID &name, const bool *values, std::uint64_t arrayLength ) = 0;

    // Reading. Array reads fill `values`, which must have room for
    // `arrayLength` elements; `arrayLength` must equal the entry's length.
    // A missing entry or one of another type raises `IOException`.
#define TAMREL_INDEXEDIO_DECLARE_READ( T )                                                                             \
    virtual void read( const EntryID &name, T *values, std::uint64_t arrayLength ) const = 0;                          \
    virtual void read( const EntryID &name, T &value ) const = 0;
    TAMREL_INDEXEDIO_VALUE_TYPES( TAMREL_INDEXEDIO_DECLARE_READ )
#undef TAMREL_INDEXEDIO_DECLARE_READ
    virtual void read( const EntryID &name, std::string &value ) const = 0;
    virtual void read( const EntryID &name, std::string *values, std::uint64_t arrayLength ) const = 0;
    virtual void read( const EntryID &name, InternedString *values, std::uint64_t arrayLength ) const = 0;
    virtual void read( const EntryID &name, bool &value ) const = 0;
    virtual void read( const EntryID &name, bool *values, std::uint64_t arrayLength ) const = 0;

    /// Convenience: reads a whole array entry into a vector.
    template<typename T>
    void readArray( const EntryID &name, std::vector<T> &values ) const
    {
        values.resize( entry( name ).arrayLength() );
        if( !values.empty() )
        {
            read( name, values.data(), values.size() );
        }
    }
};

} // namespace Tamrel

#endif // TAMREL_INDEXEDIO_H
