/*
 * Keeps the registry that makes objects from a type id or a type name, and copies, saves and loads
 * objects with its help. Saving gives an object a directory with its type name and a data
 * directory, where SaveContext::container sets up a versioned subdirectory per class. Loading
 * reads the type name, makes an empty object with create() and lets loadMembers fill it through a
 * LoadContext. Copying starts from create() too, and then copyFrom fills the result. A class must
 * therefore be registered with a creator before its objects can be copied or loaded.
 */
#include "Tamrel/Object.h"

#include "Tamrel/Exception.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Tamrel
{

namespace
{

// The classes registered, as one table that readers use without a lock:
// types register as libraries load, and objects are made from any number of
// threads at once (every value a scene reads), so a registration publishes a
// new table with the new class, and the old ones are kept for the readers
// that may still be using them.
struct CreatorTable
{
    std::map<TypeId, Object::CreatorFn> byId; // a null creator marks an abstract class
    std::map<std::string, TypeId, std::less<>> byName;
};

// Writers take the mutex, copy the current table, change the copy and publish it through
// `current`; readers only load that pointer. `tables` owns the tables and may only grow, as
// dropping one would leave a reader with a dangling pointer.
struct Creators
{
    // Publishes an empty table at once, so `current` is not null even before the first
    // registration and creatorTable() can dereference it without a test.
    Creators()
    {
        tables.push_back( std::make_unique<CreatorTable>() );
        current.store( tables.back().get(), std::memory_order_release );
    }

    std::mutex mutex;
    std::atomic<const CreatorTable *> current{ nullptr };
    // Every table published, the current one last, kept for the readers of
    // the old.
    std::vector<std::unique_ptr<const CreatorTable>> tables;
};

Creators &creators()
{
    // A function-local static is built on first use, whichever static initialiser gets here first,
    // and C++ lets only one thread build it.
    static Creators *g_creators = new Creators; // never destroyed: used from static destructors too
    return *g_creators;
}

const CreatorTable &creatorTable()
{
    // The acquire pairs with the release store in registerType: a reader that sees a new pointer
    // also sees the finished maps behind it. The reference outlives later registrations, but does
    // not show their classes.
    return *creators().current.load( std::memory_order_acquire );
}

// Entry names of the stored layout, used by both saving and loading. Changing one makes stores
// already written unreadable.
const InternedString g_typeEntry( "type" );
const InternedString g_dataEntry( "data" );
const InternedString g_ioVersionEntry( "ioVersion" );

// Objects nest one directory level per sub-object; a store nesting deeper
// than this is taken as malformed rather than recursed into until the stack
// runs out.
constexpr int g_maxLoadDepth = 512;

// Builds a path for error messages: a directory at a, b with the name c gives "/a/b/c", and the
// root without a name gives "/".
std::string pathText( const IndexedIO *directory, const InternedString &name = InternedString() )
{
    IndexedIO::EntryPath path;
    directory->path( path );
    std::string result;
    for( const auto &p : path )
    {
        result += "/" + p.string();
    }
    if( !name.empty() )
    {
        result += "/" + name.string();
    }
    return result.empty() ? "/" : result;
}

// There is no default case, so a compiler that checks switches over enumerations can point out a
// DataType added without a text here. A value with no case ends at "unknown".
const char *dataTypeText( IndexedIO::DataType t )
{
    switch( t )
    {
    case IndexedIO::Invalid:
        return "Invalid";
    case IndexedIO::Float:
        return "Float";
    case IndexedIO::FloatArray:
        return "FloatArray";
    case IndexedIO::Double:
        return "Double";
    case IndexedIO::DoubleArray:
        return "DoubleArray";
    case IndexedIO::Int:
        return "Int";
    case IndexedIO::IntArray:
        return "IntArray";
    case IndexedIO::String:
        return "String";
    case IndexedIO::StringArray:
        return "StringArray";
    case IndexedIO::UInt:
        return "UInt";
    case IndexedIO::UIntArray:
        return "UIntArray";
    case IndexedIO::Char:
        return "Char";
    case IndexedIO::CharArray:
        return "CharArray";
    case IndexedIO::UChar:
        return "UChar";
    case IndexedIO::UCharArray:
        return "UCharArray";
    case IndexedIO::Half:
        return "Half";
    case IndexedIO::HalfArray:
        return "HalfArray";
    case IndexedIO::Short:
        return "Short";
    case IndexedIO::ShortArray:
        return "ShortArray";
    case IndexedIO::UShort:
        return "UShort";
    case IndexedIO::UShortArray:
        return "UShortArray";
    case IndexedIO::Int64:
        return "Int64";
    case IndexedIO::Int64Array:
        return "Int64Array";
    case IndexedIO::UInt64:
        return "UInt64";
    case IndexedIO::UInt64Array:
        return "UInt64Array";
    case IndexedIO::InternedStringArray:
        return "InternedStringArray";
    case IndexedIO::Bool:
        return "Bool";
    case IndexedIO::BoolArray:
        return "BoolArray";
    }
    return "unknown";
}

} // namespace

TAMREL_DEFINE_ABSTRACT_OBJECT( Object, ObjectTypeId )

//////////////////////////////////////////////////////////////////////////
// Copying, comparison, hashing
//////////////////////////////////////////////////////////////////////////

ObjectPtr Object::copy() const
{
    // One context serves the whole copy, so an object reached by two ways is copied once and stays
    // shared in the result.
    CopyContext context;
    return context.copy( this );
}

bool Object::isEqualTo( const Object *other ) const
{
    // The types must match exactly, not just be related, so a derived isEqualTo that calls up to
    // here first may static_cast `other` to its own class. A null `other` is unequal.
    return other && other->typeId() == typeId();
}

void Object::hash( MurmurHash &h ) const
{
    // The type goes in so that objects of different classes with the same member values feed the
    // hash different input.
    h.append( static_cast<int>( typeId() ) );
}

MurmurHash Object::hash() const
{
    MurmurHash h;
    hash( h );
    return h;
}

std::size_t Object::memoryUsage() const
{
    return sizeof( Object );
}

// These three do nothing, so that an override can call its base class first, all the way up,
// without a special case for the top.
void Object::copyFrom( const Object *, CopyContext & ) {}

void Object::saveMembers( SaveContext & ) const {}

void Object::loadMembers( LoadContext & ) {}

Object::CopyContext::CopyContext() = default;
Object::CopyContext::~CopyContext() = default;

// Copies are remembered by the address of their source for as long as the context lives, and a
// second request for the same source returns the first copy. Null gives null.
ObjectPtr Object::CopyContext::copy( const Object *object )
{
    if( !object )
    {
        return nullptr;
    }
    auto it = m_copies.find( object );
    if( it != m_copies.end() )
    {
        return it->second;
    }
    // Null comes back for a type that is abstract or was not registered; neither can be copied.
    ObjectPtr result = Object::create( object->typeId() );
    if( !result )
    {
        throw Exception( boost::format( "Object::copy: cannot create an object of type \"%1%\" (%2%)" ) %
                         object->typeName() % object->typeId() );
    }
    // Recorded before copyFrom runs: if the members lead back to `object`, the nested call finds
    // this entry and returns the unfinished copy instead of recursing without end.
    m_copies[object] = result;
    result->copyFrom( object, *this );
    return result;
}

//////////////////////////////////////////////////////////////////////////
// Registry
//////////////////////////////////////////////////////////////////////////

void Object::registerType( TypeId typeId, const char *typeName, TypeId baseTypeId, CreatorFn creator )
{
    // The run-time type system judges clashes first. If the id does not carry this name
    // afterwards, the class is kept out of the creator table as well, so that both registries
    // agree on the first class.
    RunTimeTyped::registerType( typeId, typeName, baseTypeId );
    if( std::string( RunTimeTyped::typeNameFromTypeId( typeId ) ) != ( typeName ? typeName : "" ) )
    {
        // A clash, already reported: keep the first class.
        return;
    }
    Creators &c = creators();
    std::lock_guard<std::mutex> lock( c.mutex );
    // The mutex keeps other writers away from `current`, so a relaxed load is enough. The copy is
    // private until it is stored, which is why readers need no lock on the maps. Registering the
    // same id and name again replaces the creator.
    auto table = std::make_unique<CreatorTable>( *c.current.load( std::memory_order_relaxed ) );
    table->byId[typeId] = std::move( creator );
    table->byName[typeName] = typeId;
    // The table replaced stays: a reader may be looking in it.
    c.current.store( table.get(), std::memory_order_release );
    c.tables.push_back( std::move( table ) );
}

ObjectPtr Object::create( TypeId typeId )
{
    // Null covers two cases: an id that is not registered, and one registered with a null creator.
    // isType() and isAbstractType() tell them apart.
    const CreatorTable &t = creatorTable();
    auto it = t.byId.find( typeId );
    return it == t.byId.end() || !it->second ? nullptr : it->second();
}

ObjectPtr Object::create( const std::string &typeName )
{
    const CreatorTable &t = creatorTable();
    auto it = t.byName.find( typeName );
    // The second lookup may use a newer table than `t`. The id is still in it, since a new table
    // starts as a copy of the old one and nothing is removed.
    return it == t.byName.end() ? nullptr : create( it->second );
}

bool Object::isType( TypeId typeId )
{
    return creatorTable().byId.count( typeId ) != 0;
}

bool Object::isType( const std::string &typeName )
{
    return creatorTable().byName.count( typeName ) != 0;
}

bool Object::isAbstractType( TypeId typeId )
{
    const CreatorTable &t = creatorTable();
    auto it = t.byId.find( typeId );
    // False for a type that is not registered at all, so false does not promise that create() will
    // succeed.
    return it != t.byId.end() && !it->second;
}

bool Object::isAbstractType( const std::string &typeName )
{
    const CreatorTable &t = creatorTable();
    auto it = t.byName.find( typeName );
    return it != t.byName.end() && isAbstractType( it->second );
}

//////////////////////////////////////////////////////////////////////////
// Saving
//////////////////////////////////////////////////////////////////////////

void Object::save( IndexedIOPtr directory, const InternedString &name ) const
{
    if( !directory )
    {
        throw IOException( boost::format( "Object::save: no directory to save \"%1%\" in" ) % name.string() );
    }
    // An earlier entry is removed whole. Otherwise the class directories of an object of another
    // type could remain beside the new data.
    if( directory->hasEntry( name ) )
    {
        directory->remove( name );
    }
    IndexedIOPtr objectDirectory = directory->createSubdirectory( name );
    // The type name sits beside the data directory, not in it, so that loading can make the object
    // before any of its members are read.
    objectDirectory->write( g_typeEntry, std::string( typeName() ) );
    SaveContext context( objectDirectory->createSubdirectory( g_dataEntry ) );
    saveMembers( context );
}

Object::SaveContext::SaveContext( IndexedIOPtr data ) : m_data( std::move( data ) ) {}

IndexedIOPtr Object::SaveContext::container( const std::string &className, int ioVersion )
{
    // Each class writes in a directory of its own: className/ioVersion holds the number and
    // className/data the members. Member names of a base and a derived class cannot collide, and
    // one class can change its format alone.
    const InternedString classEntry( className );
    if( m_data->hasEntry( classEntry ) )
    {
        m_data->remove( classEntry );
    }
    IndexedIOPtr classDirectory = m_data->createSubdirectory( classEntry );
    classDirectory->write( g_ioVersionEntry, ioVersion );
    return classDirectory->createSubdirectory( g_dataEntry );
}

void Object::SaveContext::save( const Object *object, IndexedIO *directory, const InternedString &name )
{
    // Null is refused here, while CopyContext::copy passes it through. A caller with an optional
    // member must test it before calling.
    if( !object )
    {
        throw Exception( boost::format( "Object::save: null object for \"%1%\"" ) % name.string() );
    }
    object->save( IndexedIOPtr( directory ), name );
}

//////////////////////////////////////////////////////////////////////////
// Loading
//////////////////////////////////////////////////////////////////////////

ObjectPtr Object::load( ConstIndexedIOPtr directory, const InternedString &name )
{
    return loadInternal( directory.get(), name, 0 );
}

ObjectPtr Object::loadInternal( const IndexedIO *directory, const InternedString &name, int depth )
{
    if( !directory )
    {
        throw IOException( boost::format( "Object::load: no directory to load \"%1%\" from" ) % name.string() );
    }
    // The object asked for is at depth 0, and its LoadContext hands depth + 1 to its sub-objects,
    // so depth 512 still loads and 513 throws. The test comes before anything is read.
    if( depth > g_maxLoadDepth )
    {
        throw IOException( boost::format( "Object::load: objects nested more than %1% deep at \"%2%\"" ) %
                           g_maxLoadDepth % pathText( directory, name ) );
    }
    try
    {
        ConstIndexedIOPtr objectDirectory = LoadContext::requireDirectory( directory, name );
        LoadContext::requireEntry( objectDirectory.get(), g_typeEntry, IndexedIO::String );
        std::string typeName;
        objectDirectory->read( g_typeEntry, typeName );
        // An abstract type gives null as well, and is reported as unknown.
        ObjectPtr result = create( typeName );
        if( !result )
        {
            throw IOException( boost::format( "Object::load: unknown type \"%1%\" at \"%2%\"" ) % typeName %
                               pathText( directory, name ) );
        }
        LoadContext context( LoadContext::requireDirectory( objectDirectory.get(), g_dataEntry ), depth + 1 );
        result->loadMembers( context );
        return result;
    }
    catch( const IOException & )
    {
        // Passed on as it is: an exception from a nested object was worded at that level, and
        // wrapping it again at each level above would bury the message.
        throw;
    }
    catch( const std::exception &e )
    {
        // Whatever else goes wrong reading a malformed store (an impossible
        // length, a value out of range) is reported as the store's fault.
        throw IOException( boost::format( "Object::load: cannot load \"%1%\": %2%" ) % pathText( directory, name ) %
                           e.what() );
    }
}

Object::LoadContext::LoadContext( ConstIndexedIOPtr data, int depth ) : m_data( std::move( data ) ), m_depth( depth ) {}

ConstIndexedIOPtr Object::LoadContext::container( const std::string &className, int &ioVersion, int maxIoVersion ) const
{
    ConstIndexedIOPtr classDirectory = requireDirectory( m_data.get(), InternedString( className ) );
    requireEntry( classDirectory.get(), g_ioVersionEntry, IndexedIO::Int );
    classDirectory->read( g_ioVersionEntry, ioVersion );
    // An older version is accepted and handed back in `ioVersion`, so that the caller can read the
    // format it stands for. With a maxIoVersion of 1, a stored 2 is refused.
    if( ioVersion > maxIoVersion )
    {
        throw IOException( boost::format( "Object::load: \"%1%\" has version %2%, newer than the supported %3%" ) %
                           pathText( classDirectory.get() ) % ioVersion % maxIoVersion );
    }
    return requireDirectory( classDirectory.get(), g_dataEntry );
}

ObjectPtr Object::LoadContext::load( const IndexedIO *directory, const InternedString &name ) const
{
    // m_depth is already one more than the depth of the object being loaded, so it is passed
    // unchanged. Starting again at 0 would defeat the nesting limit.
    return Object::loadInternal( directory, name, m_depth );
}

void Object::LoadContext::throwWrongType( const IndexedIO *directory, const InternedString &name, const Object *object,
                                          const char *expected )
{
    throw IOException( boost::format( "Object::load: \"%1%\" is a \"%2%\", not a \"%3%\"" ) %
                       pathText( directory, name ) % ( object ? object->typeName() : "null" ) % expected );
}

IndexedIO::Entry Object::LoadContext::requireEntry( const IndexedIO *directory, const InternedString &name,
                                                    IndexedIO::DataType dataType )
{
    // The order matters: the entry is fetched only once it is known to exist, and its data type is
    // asked only once it is known to be a value.
    if( !directory->hasEntry( name ) )
    {
        throw IOException( boost::format( "Object::load: missing entry \"%1%\"" ) % pathText( directory, name ) );
    }
    IndexedIO::Entry entry = directory->entry( name );
    if( entry.entryType() != IndexedIO::File )
    {
        throw IOException( boost::format( "Object::load: \"%1%\" is a directory, not a value" ) %
                           pathText( directory, name ) );
    }
    if( entry.dataType() != dataType )
    {
        throw IOException( boost::format( "Object::load: \"%1%\" holds %2%, not %3%" ) % pathText( directory, name ) %
                           dataTypeText( entry.dataType() ) % dataTypeText( dataType ) );
    }
    return entry;
}

ConstIndexedIOPtr Object::LoadContext::requireDirectory( const IndexedIO *directory, const InternedString &name )
{
    if( !directory->hasEntry( name ) )
    {
        throw IOException( boost::format( "Object::load: missing directory \"%1%\"" ) % pathText( directory, name ) );
    }
    if( directory->entry( name ).entryType() != IndexedIO::Directory )
    {
        throw IOException( boost::format( "Object::load: \"%1%\" is a value, not a directory" ) %
                           pathText( directory, name ) );
    }
    return directory->subdirectory( name );
}

} // namespace Tamrel
