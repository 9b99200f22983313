#include "TamrelScene/SceneCache.h"

#include "SceneCacheSampling.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/Exception.h"
#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/Message.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/Interpolation.h"
#include "TamrelScene/Primitive.h"

#include <Imath/ImathBoxAlgo.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

using namespace Tamrel;

namespace TamrelScene
{

TAMREL_DEFINE_RUNTIMETYPED( SceneCache, SceneCacheTypeId )

namespace
{

using Name = SceneInterface::Name;
using NameList = SceneInterface::NameList;
using Path = SceneInterface::Path;
using Times = std::vector<double>;

const char *const g_context = "SceneCache";

// These names are the layout of the store, used by the writing and the reading half alike. A
// changed string makes existing files unreadable or silently incomplete, since an optional entry
// that is not found counts as absent.
const InternedString g_headerEntry( "header" );
const InternedString g_sampleTimesEntry( "sampleTimes" );
const InternedString g_rootEntry( "root" );
const InternedString g_childrenEntry( "children" );
const InternedString g_transformEntry( "transform" );
const InternedString g_boundEntry( "bound" );
const InternedString g_objectEntry( "object" );
const InternedString g_attributesEntry( "attributes" );
const InternedString g_valuesEntry( "values" );
const InternedString g_tagsEntry( "tags" );
const InternedString g_localTagsEntry( "local" );
const InternedString g_descendantTagsEntry( "descendant" );
const InternedString g_ancestorTagsEntry( "ancestor" );
const InternedString g_setsEntry( "sets" );
const InternedString g_lengthsEntry( "lengths" );
const InternedString g_namesEntry( "names" );
const InternedString g_descendantSetNamesEntry( "descendantSetNames" );
// The header member holding the frame rate, where the USD layer looks for it.
const InternedString g_headerAppEntry( "maya" );
const InternedString g_frameRateEntry( "frameRate" );
const InternedString g_rootName( "/" );
// `writeObject` puts this before the object's type name to form a local tag, so that the type of a
// location's object can be told from its tags without loading the object.
const std::string g_objectTypeTagPrefix = "ObjectType:";

// The rate a new file starts with, and the one kept on reading when the header or its nested frame
// rate member is not there.
const float g_defaultFrameRate = 24.0f;

std::string pathString( const Path &path )
{
    return PathMatcher::pathToString( path );
}

// The name of sample `i` of an object or attribute ("0", "1", ...), those
// of the first thousand made once, so that reading a sample interns no text.
InternedString sampleName( std::size_t i )
{
    static const std::vector<InternedString> g_names = []()
    {
        std::vector<InternedString> names;
        for( long n = 0; n < 1024; ++n )
        {
            names.emplace_back( n );
        }
        return names;
    }();
    return i < g_names.size() ? g_names[i] : InternedString( static_cast<long>( i ) );
}

// Keeps the order of first appearance, which the comparison of tag lists in `updateAncestorTags`
// relies on. The search is linear, so building a list costs the square of its length.
void appendUnique( NameList &list, const Name &name )
{
    if( std::find( list.begin(), list.end(), name ) == list.end() )
    {
        list.push_back( name );
    }
}

bool contains( const NameList &list, const Name &name )
{
    return std::find( list.begin(), list.end(), name ) != list.end();
}

void checkName( const Name &name, const char *what )
{
    if( name.empty() )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: empty %1% name" ) % what );
    }
    if( name.string().find( '/' ) != std::string::npos )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: %1% name \"%2%\" contains \"/\"" ) % what %
                                        name.string() );
    }
    if( name.string().find( '\0' ) != std::string::npos )
    {
        // Stored and printed, it would end early.
        throw InvalidArgumentException( boost::format( "SceneCache: %1% name \"%2%\" contains a NUL character" ) %
                                        what % name.string().c_str() );
    }
}

// Appends a sample time, refusing times that do not increase, so that every
// quantity's times stay sorted and unique.
template<typename Location>
void appendTime( Times &times, double time, const char *what, const Location &location )
{
    if( !times.empty() && !( time > times.back() ) )
    {
        throw InvalidArgumentException(
            boost::format( "SceneCache: %1% sample at time %2% of \"%3%\" is not after the previous one (%4%); "
                           "samples must be written in increasing time order" ) %
            what % time % pathString( location.path() ) % times.back() );
    }
    times.push_back( time );
}

// Reads sixteen doubles in the memory order of `Imath::M44d`, the same order in which
// `writeTransform` stores them.
Imath::M44d matrixAt( const double *values )
{
    Imath::M44d m;
    std::copy( values, values + 16, &m.x[0][0] );
    return m;
}

// Reads six doubles, the minimum corner and then the maximum, as `writeBound` and `computeBound`
// lay them out.
Imath::Box3d boxAt( const double *values )
{
    return Imath::Box3d( Imath::V3d( values[0], values[1], values[2] ), Imath::V3d( values[3], values[4], values[5] ) );
}

// `values` must hold 16 doubles per time: sample i starts at element 16 * i, so the second sample
// takes elements 16 to 31. No samples at all give the identity.
Imath::M44d transformAt( const Times &times, const std::vector<double> &values, double time )
{
    if( times.empty() )
    {
        return Imath::M44d();
    }
    const SceneCacheSampling::Span span = SceneCacheSampling::span( times, time );
    const Imath::M44d a = matrixAt( values.data() + 16 * span.first );
    // A zero blend means that the first sample is the whole answer, so the second is not read.
    if( span.x == 0.0 )
    {
        return a;
    }
    return SceneCacheSampling::blendTransforms( a, matrixAt( values.data() + 16 * span.second ), span.x );
}

// Works as `transformAt` does, with 6 doubles per sample. Without samples the result is an empty
// box, which adds nothing when a union is extended by it.
Imath::Box3d boundAt( const Times &times, const std::vector<double> &values, double time )
{
    if( times.empty() )
    {
        return Imath::Box3d();
    }
    const SceneCacheSampling::Span span = SceneCacheSampling::span( times, time );
    const Imath::Box3d a = boxAt( values.data() + 6 * span.first );
    if( span.x == 0.0 )
    {
        return a;
    }
    return SceneCacheSampling::blendBoxes( a, boxAt( values.data() + 6 * span.second ), span.x );
}

// What of a sampled quantity's time a hash needs: nothing when it has one
// sample at most, else the pair of samples read and their blend. So times
// that clamp to the same sample hash alike, and times between two samples
// hash by where they fall.
void appendSpan( MurmurHash &h, const Times &times, double time )
{
    // The count goes in ahead of the early return, so that a quantity without samples and one with
    // a single sample still differ.
    h.append( static_cast<std::uint64_t>( times.size() ) );
    if( times.size() < 2 )
    {
        return;
    }
    const SceneCacheSampling::Span span = SceneCacheSampling::span( times, time );
    h.append( static_cast<std::uint64_t>( span.first ) );
    h.append( static_cast<std::uint64_t>( span.second ) );
    h.append( span.x );
}

// Reads an object sample, blending it with the next when `time` falls
// between them and the two can be blended.
ConstObjectPtr sampledObjectAt( const IndexedIO *directory, const Times &times, double time )
{
    const SceneCacheSampling::Span span = SceneCacheSampling::span( times, time );
    ConstIndexedIOPtr dir( directory );
    ObjectPtr a = Object::load( dir, sampleName( span.first ) );
    if( span.x == 0.0 )
    {
        return a;
    }
    ObjectPtr b = Object::load( dir, sampleName( span.second ) );
    ObjectPtr blended = Interpolation::linear( a.get(), b.get(), span.x );
    return blended ? ConstObjectPtr( blended ) : ConstObjectPtr( a );
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// Reading
//////////////////////////////////////////////////////////////////////////

/// What every location of a file opened for reading shares: the store and
/// the table of sample times, read when the file opens and never changed.
/// The root location holds it, and every location its parent, so that it
/// lives as long as any location of the file.
struct SceneCache::ReadFile
{
    std::string fileName;
    ConstIndexedIOPtr top;
    // Filled by the constructor of `SceneCache` before the first location is loaded, and not
    // resized after that: the `const Times *` members of the locations point into it.
    std::vector<Times> times;
    float frameRate = g_defaultFrameRate;

    [[noreturn]] void corrupt( const Path &path, const std::string &what ) const
    {
        throw IOException( boost::format( "SceneCache: \"%1%\" is not a valid scene cache: %2% at location \"%3%\"" ) %
                           fileName % what % pathString( path ) );
    }

    // The entry `name` of `dir`, checked to be of `type` (`Invalid` for a
    // directory); false when it is missing and `required` is false. `path`
    // gives the location's path for messages.
    template<typename PathOf>
    bool checkEntry( const IndexedIO *dir, const InternedString &name, IndexedIO::DataType type, bool required,
                     const PathOf &path, IndexedIO::Entry *result = nullptr ) const
    {
        if( !dir->hasEntry( name ) )
        {
            if( required )
            {
                corrupt( path(), "missing entry \"" + name.string() + "\"" );
            }
            return false;
        }
        const IndexedIO::Entry e = dir->entry( name );
        const bool isDirectory = e.entryType() == IndexedIO::Directory;
        if( ( type == IndexedIO::Invalid ) != isDirectory || ( !isDirectory && e.dataType() != type ) )
        {
            corrupt( path(), "entry \"" + name.string() + "\" has the wrong type" );
        }
        if( result )
        {
            *result = e;
        }
        return true;
    }

    template<typename PathOf>
    const Times *readTimes( const IndexedIO *dir, const PathOf &path ) const
    {
        checkEntry( dir, g_sampleTimesEntry, IndexedIO::UInt64, true, path );
        std::uint64_t index = 0;
        dir->read( g_sampleTimesEntry, index );
        if( index >= times.size() )
        {
            corrupt( path(), "sample times index " + std::to_string( index ) + " out of range" );
        }
        return &times[index];
    }

    template<typename PathOf>
    void readNames( const IndexedIO *dir, const InternedString &name, NameList &names, const PathOf &path ) const
    {
        IndexedIO::Entry e;
        names.clear();
        if( checkEntry( dir, name, IndexedIO::InternedStringArray, false, path, &e ) )
        {
            names.resize( e.arrayLength() );
            dir->read( name, names.data(), names.size() );
        }
    }

    template<typename PathOf>
    const Times *readValues( const IndexedIO *parent, const InternedString &name, std::size_t valuesPerSample,
                             std::vector<double> &values, const PathOf &path ) const
    {
        ConstIndexedIOPtr dir = parent->subdirectory( name, IndexedIO::NullIfMissing );
        if( !dir )
        {
            checkEntry( parent, name, IndexedIO::Invalid, false, path );
            return nullptr;
        }
        const Times *t = readTimes( dir.get(), path );
        IndexedIO::Entry e;
        checkEntry( dir.get(), g_valuesEntry, IndexedIO::DoubleArray, true, path, &e );
        if( e.arrayLength() != t->size() * valuesPerSample )
        {
            corrupt( path(), "\"" + name.string() + "\" holds " + std::to_string( e.arrayLength() ) + " values for " +
                                 std::to_string( t->size() ) + " samples" );
        }
        values.resize( e.arrayLength() );
        dir->read( g_valuesEntry, values.data(), values.size() );
        return t;
    }

    // Checks that a directory of object samples holds one per sample time.
    template<typename PathOf>
    void checkSamples( const IndexedIO *dir, const Times &t, const PathOf &path ) const
    {
        for( std::size_t i = 0; i < t.size(); ++i )
        {
            checkEntry( dir, sampleName( i ), IndexedIO::Invalid, true, path );
        }
    }
};

/// One location of a file opened for reading, loaded from the store when it
/// is made (so that a damaged location is refused when it is asked for) and
/// never changed after, so that any number of threads may use it. It holds
/// its parent (and so the file), not its path: a location 100,000 deep costs
/// no more than one at the top.
struct SceneCache::ReadLocation
{
    // The root of `file`.
    ReadLocation( std::shared_ptr<ReadFile> ownedFile, ConstIndexedIOPtr dir )
        : ownedFile( std::move( ownedFile ) ), file( this->ownedFile.get() ), dir( std::move( dir ) ), depth( 0 )
    {
        identity.append( file->fileName );
        load();
    }

    ReadLocation( std::shared_ptr<const ReadLocation> parentLocation, const Name &name, ConstIndexedIOPtr dir )
        : parent( std::move( parentLocation ) ), file( parent->file ), name( name ), dir( std::move( dir ) ),
          depth( parent->depth + 1 ), identity( parent->identity )
    {
        identity.append( name );
        load();
    }

    ~ReadLocation()
    {
        // The ancestors that only this location held go one after another,
        // rather than each inside its child's destruction, which would nest
        // as deep as they are.
        std::shared_ptr<const ReadLocation> above = std::move( parent );
        while( above && above.use_count() == 1 )
        {
            std::shared_ptr<const ReadLocation> next = std::move( above->parent );
            above.reset();
            above = std::move( next );
        }
    }

    ReadLocation( const ReadLocation & ) = delete;
    ReadLocation &operator=( const ReadLocation & ) = delete;

    const ReadFile &readFile() const { return *file; }

    Path path() const
    {
        Path result( depth );
        const ReadLocation *l = this;
        for( std::size_t i = depth; i-- > 0; l = l->parent.get() )
        {
            result[i] = l->name;
        }
        return result;
    }

    // The path for messages, worked out only when one is made.
    auto pathOf() const
    {
        return [this]() { return path(); };
    }

    struct Children
    {
        ConstIndexedIOPtr dir;
        NameList names;
    };
    const Children &children() const { return m_children; }

    struct Transform
    {
        const Times *transformTimes = nullptr;
        std::vector<double> transforms;
        const Times *boundTimes = nullptr;
        std::vector<double> bounds;
    };
    const Transform &transform() const { return m_transform; }

    // The sample directories of the object, attributes and sets are found
    // through the location's own directory when they are read, rather than
    // held: a reader that keeps every location (as the USD layer does) keeps
    // only each location's directory decoded.
    struct ObjectSamples
    {
        const Times *times = nullptr;
    };
    const ObjectSamples &object() const { return m_object; }

    struct Attributes
    {
        std::vector<std::pair<Name, const Times *>> list;

        const Times *times( const Name &n ) const
        {
            for( const auto &a : list )
            {
                if( a.first == n )
                {
                    return a.second;
                }
            }
            return nullptr;
        }
    };
    const Attributes &attributes() const { return m_attributes; }

    struct Tags
    {
        NameList local;
        NameList descendant;
        NameList ancestor;
    };
    const Tags &tags() const { return m_tags; }

    struct Sets
    {
        NameList names;
        NameList descendantNames;
    };
    const Sets &sets() const { return m_sets; }

    // Null at the root, which holds the file instead. Let go by the last
    // holder's destructor, which is why it may change.
    mutable std::shared_ptr<const ReadLocation> parent;
    std::shared_ptr<ReadFile> ownedFile;
    const ReadFile *file;
    Name name;
    ConstIndexedIOPtr dir;
    std::size_t depth;
    // What tells this location from every other of every file: the file's
    // name and the path, taken into the location's hashes.
    MurmurHash identity;

  private:
    // In the order the parts lie in the store.
    void load()
    {
        const ReadFile &f = readFile();
        loadChildren();
        m_transform.transformTimes = f.readValues( dir.get(), g_transformEntry, 16, m_transform.transforms, pathOf() );
        m_transform.boundTimes = f.readValues( dir.get(), g_boundEntry, 6, m_transform.bounds, pathOf() );
        loadObject();
        loadAttributes();
        if( f.checkEntry( dir.get(), g_tagsEntry, IndexedIO::Invalid, false, pathOf() ) )
        {
            ConstIndexedIOPtr t = dir->subdirectory( g_tagsEntry );
            f.readNames( t.get(), g_localTagsEntry, m_tags.local, pathOf() );
            f.readNames( t.get(), g_descendantTagsEntry, m_tags.descendant, pathOf() );
            f.readNames( t.get(), g_ancestorTagsEntry, m_tags.ancestor, pathOf() );
        }
        if( f.checkEntry( dir.get(), g_setsEntry, IndexedIO::Invalid, false, pathOf() ) )
        {
            dir->subdirectory( g_setsEntry )->entryIds( m_sets.names );
        }
        f.readNames( dir.get(), g_descendantSetNamesEntry, m_sets.descendantNames, pathOf() );
    }

    void loadChildren()
    {
        const ReadFile &f = readFile();
        if( !f.checkEntry( dir.get(), g_childrenEntry, IndexedIO::Invalid, false, pathOf() ) )
        {
            return;
        }
        m_children.dir = dir->subdirectory( g_childrenEntry );
        m_children.dir->entryIds( m_children.names );
        NameList directories;
        m_children.dir->entryIds( directories, IndexedIO::Directory );
        if( directories.size() != m_children.names.size() )
        {
            f.corrupt( path(), "\"children\" holds entries that are not locations" );
        }
        for( const Name &n : m_children.names )
        {
            // The writer refuses such names: a file holding one is damaged,
            // and its name would read as a path of several.
            if( n.string().find_first_of( std::string( "/\0", 2 ) ) != std::string::npos )
            {
                // Shown with its NUL characters written out, which would
                // otherwise end the message there.
                std::string shown;
                for( char c : n.string() )
                {
                    shown += c ? std::string( 1, c ) : std::string( "\\0" );
                }
                f.corrupt( path(), "a child is named \"" + shown + "\", which holds \"/\" or a NUL character" );
            }
        }
    }

    void loadObject()
    {
        const ReadFile &f = readFile();
        if( !f.checkEntry( dir.get(), g_objectEntry, IndexedIO::Invalid, false, pathOf() ) )
        {
            return;
        }
        const ConstIndexedIOPtr objectDir = dir->subdirectory( g_objectEntry );
        m_object.times = f.readTimes( objectDir.get(), pathOf() );
        f.checkSamples( objectDir.get(), *m_object.times, pathOf() );
        if( m_object.times->empty() )
        {
            msg( MessageLevel::Warning, g_context,
                 boost::format( "the object of location \"%1%\" in \"%2%\" has no samples (its list of sample times "
                                "is empty): the location has no object" ) %
                     pathString( path() ) % f.fileName );
        }
    }

    void loadAttributes()
    {
        const ReadFile &f = readFile();
        if( !f.checkEntry( dir.get(), g_attributesEntry, IndexedIO::Invalid, false, pathOf() ) )
        {
            return;
        }
        const ConstIndexedIOPtr attributesDir = dir->subdirectory( g_attributesEntry );
        NameList names;
        attributesDir->entryIds( names );
        for( const Name &n : names )
        {
            f.checkEntry( attributesDir.get(), n, IndexedIO::Invalid, true, pathOf() );
            ConstIndexedIOPtr a = attributesDir->subdirectory( n );
            const Times *t = f.readTimes( a.get(), pathOf() );
            f.checkSamples( a.get(), *t, pathOf() );
            if( t->empty() )
            {
                msg( MessageLevel::Warning, g_context,
                     boost::format( "attribute \"%1%\" of location \"%2%\" in \"%3%\" has no samples (its list of "
                                    "sample times is empty): it has no value" ) %
                         n.string() % pathString( path() ) % f.fileName );
            }
            m_attributes.list.emplace_back( n, t );
        }
    }

    Children m_children;
    Transform m_transform;
    ObjectSamples m_object;
    Attributes m_attributes;
    Tags m_tags;
    Sets m_sets;
};

//////////////////////////////////////////////////////////////////////////
// Writing
//////////////////////////////////////////////////////////////////////////

/// A location being written. Objects and attribute values go to the store
/// as they are written; the rest waits in memory until the location is
/// complete: when no object of it is left and its children are complete.
/// Then it is written, what its parent needs of it (its bound as the parent
/// sees it, its tags and set names) is folded into the parent, and it leaves
/// memory. Asked for again, it is read back from the store and stays until
/// the file is closed.
struct SceneCache::WriteNode
{
    Name name;
    // Null at the root.
    WriteNode *parent = nullptr;
    // What tells this location from every other of every file, for its
    // hashes: the file's name and the path.
    MurmurHash identity;
    std::size_t depth = 0;
    IndexedIOPtr dir;
    IndexedIOPtr childrenDir;
    // Every child, in the order made; those not complete, by name.
    NameList childOrder;
    // Owns the nodes. The `SceneCache` objects hold bare pointers to them, which stay valid
    // because `release` erases no node whose `handles` is above zero.
    std::unordered_map<Name, std::unique_ptr<WriteNode>> openChildren;
    // The location objects using this location.
    std::size_t handles = 0;
    // Read back from the store after it was complete.
    bool revived = false;

    // The times and the values of a pair grow together: 16 doubles for each transform time, 6 for
    // each bound time. Both wait in memory until `finish`.
    Times transformTimes;
    std::vector<double> transforms;
    Times boundTimes;
    std::vector<double> bounds;

    // Null until the first object sample is written, or found when the location is read back.
    // `finish` takes it as the sign that there are object times to write.
    IndexedIOPtr objectDir;
    Times objectTimes;
    // The bound of each object sample; empty for objects without one. Not
    // known yet for a location read back, until they are needed.
    std::vector<Imath::Box3d> objectBounds;
    // While this is true, `objectBounds` has one box for each entry of `objectTimes`. While it is
    // false `writeObject` adds no box, and `computeBound` loads every sample to fill the list.
    bool objectBoundsKnown = true;

    // `dir` is open from the first sample on, so that values can be saved at once. `times` may
    // still grow and goes to the store in `finish`.
    struct Attribute
    {
        Name name;
        Times times;
        IndexedIOPtr dir;
    };
    IndexedIOPtr attributesDir;
    std::vector<Attribute> attributes;

    NameList localTags;
    NameList extraDescendantTags;
    std::map<Name, PathMatcher> sets;

    // Its place among its parent's children.
    std::size_t index = 0;

    // What each complete child brings to the descendant tags and set
    // names, by its place: a number in `WriteFile::contributions`, 0 for
    // none yet. A location read back holds its children's in
    // `extraDescendantTags` and `descendantSetNames`.
    std::vector<std::uint32_t> childContributions;
    NameList descendantSetNames;
    // The children's bounds as this location sees them, for a bound it
    // computes: at each time of any child's bound or transform, the union
    // of the children's bounds then. Children whose bound so seen is the
    // same at every time are kept as one box; the others are read back from
    // the store when a later child brings a time they were not seen at.
    Times childBoundTimes;
    // Parallel to `childBoundTimes`, one box for each time; the two are always exchanged together
    // when times are merged in.
    std::vector<Imath::Box3d> childBounds;
    Imath::Box3d constantChildBound;
    NameList varyingBoundChildren;
    bool anyChildComplete = false;
    // Local tags written after a descendant was complete, whose ancestor
    // tags must then be brought up to date.
    bool lateTags = false;

    // A complete child has left `openChildren` and is known by its entry in the store. Before the
    // first child is made, and after the close has let the directories go, `childrenDir` is null
    // and `childOrder` answers.
    bool hasChild( const Name &n ) const
    {
        if( openChildren.count( n ) )
        {
            return true;
        }
        return childrenDir ? childrenDir->hasEntry( n ) : contains( childOrder, n );
    }

    // The tags the location's descendants have as ancestor tags (its
    // ancestors' and its own), as they were when `belowVersion` was the
    // file's `tagsVersion`.
    NameList below;
    std::uint64_t belowVersion = 0;

    // Whether the tag was new to the location.
    bool addLocalTag( const Name &tag )
    {
        if( contains( localTags, tag ) )
        {
            return false;
        }
        localTags.push_back( tag );
        lateTags = lateTags || anyChildComplete;
        return true;
    }

    // The path, made from the names up to the root (which is not in it),
    // for messages and `SceneCache::path`: a location holds no path of its
    // own, which would cost as much as its depth.
    Path path() const
    {
        Path result( depth );
        const WriteNode *n = this;
        for( std::size_t i = depth; i-- > 0; n = n->parent )
        {
            result[i] = n->name;
        }
        return result;
    }

    // Makes `child` a new child of this location called `childName`.
    void adopt( WriteNode &child, const Name &childName )
    {
        child.name = childName;
        child.parent = this;
        child.depth = depth + 1;
        child.identity = identity;
        child.identity.append( childName );
    }
};

namespace
{

// The samples a location's bound in its parent comes from.
struct BoundSource
{
    // Borrowed pointers, to the lists of a node being folded or of a `StoredBound`. A source must
    // not be used after what it was made from is gone.
    const Times *boundTimes;
    const std::vector<double> *bounds;
    const Times *transformTimes;
    const std::vector<double> *transforms;

    // The bound at `time` as the parent sees it: through the transform.
    Imath::Box3d at( double time ) const
    {
        // The local bound is evaluated first and then moved by the transform of the same time: a
        // box from 0 to 1 in x under a translation by 5 becomes 5 to 6. An empty box has no
        // corners to move and is returned as it is.
        const Imath::Box3d b = boundAt( *boundTimes, *bounds, time );
        if( b.isEmpty() )
        {
            return b;
        }
        return Imath::transform( b, transformAt( *transformTimes, *transforms, time ) );
    }

    // One sample, or none, holds at every time. Both lists must be that short, as a still box
    // under a moving transform moves in the parent.
    bool constant() const { return boundTimes->size() <= 1 && transformTimes->size() <= 1; }

    // The times at which it may change.
    Times times() const
    {
        // `set_union` needs both lists sorted, which `appendTime` sees to, and lists a shared time
        // once: {0, 1} and {1, 2} give {0, 1, 2}.
        Times result;
        std::set_union( boundTimes->begin(), boundTimes->end(), transformTimes->begin(), transformTimes->end(),
                        std::back_inserter( result ) );
        return result;
    }
};

} // namespace

struct SceneCache::WriteFile
{
    std::string fileName;
    IndexedIOPtr top;
    WriteNode root;
    float frameRate = g_defaultFrameRate;
    bool closed = false;
    // The first failure to write a location that completed as its last
    // object went, which could not be thrown; the file is then not written.
    std::string failure;
    // One thread writes a file at a time as a rule; the lock keeps the tree
    // sound should two write different locations at once.
    std::mutex mutex;
    // Every distinct list of sample times, numbered as "sampleTimes" names
    // them.
    std::map<Times, std::uint64_t> timeTable;
    std::vector<const Times *> timesByIndex;
    // What complete locations bring to their parents' descendant tags and
    // set names, each distinct pair once (most locations bring the same),
    // numbered from 1.
    using Contribution = std::pair<NameList, NameList>;
    std::map<Contribution, std::uint32_t> contributions;
    std::vector<const Contribution *> contributionsByNumber{ nullptr };
    // Changes whenever a location's local tags do, which makes the tags
    // each location keeps for its descendants (`WriteNode::below`) stale.
    std::uint64_t tagsVersion = 1;

    // `emplace` leaves an equal pair in place and returns it, so the number offered is used only
    // for a new one. With two pairs known the vector has size 3, and a new pair becomes number 3,
    // the position it is then pushed to.
    std::uint32_t contributionNumber( const Contribution &c )
    {
        auto inserted = contributions.emplace( c, static_cast<std::uint32_t>( contributionsByNumber.size() ) );
        if( inserted.second )
        {
            contributionsByNumber.push_back( &inserted.first->first );
        }
        return inserted.first->second;
    }

    // The node's descendant tags and the set names below it: those written
    // and read back, then its children's, in their order.
    void descendantNames( const WriteNode &node, NameList &tags, NameList &setNames ) const
    {
        tags = node.extraDescendantTags;
        setNames = node.descendantSetNames;
        for( std::uint32_t c : node.childContributions )
        {
            // A 0 is the gap of a child that has not been folded yet, such as one made before a
            // sibling that completed first.
            if( c )
            {
                for( const Name &t : contributionsByNumber[c]->first )
                {
                    appendUnique( tags, t );
                }
                for( const Name &n : contributionsByNumber[c]->second )
                {
                    appendUnique( setNames, n );
                }
            }
        }
    }

    ~WriteFile()
    {
        // Without a store the file never opened: there is nothing to write.
        if( !closed && top )
        {
            try
            {
                write();
            }
            catch( const std::exception &e )
            {
                msg( MessageLevel::Error, g_context,
                     boost::format( "Failed to write \"%1%\": %2%" ) % fileName % e.what() );
            }
        }
        // The locations still open go one at a time, each once its children
        // are taken from it, rather than each inside its parent's
        // destruction, which would nest as deep as they do.
        std::vector<std::unique_ptr<WriteNode>> open;
        const auto takeChildren = [&open]( WriteNode &node )
        {
            for( auto &c : node.openChildren )
            {
                open.push_back( std::move( c.second ) );
            }
            node.openChildren.clear();
        };
        takeChildren( root );
        while( !open.empty() )
        {
            std::unique_ptr<WriteNode> node = std::move( open.back() );
            open.pop_back();
            takeChildren( *node );
        }
    }

    // The location `node` is used by one object fewer.
    void release( WriteNode *node ) noexcept
    {
        --node->handles;
        while( !closed && node != &root && !node->handles && node->openChildren.empty() && !node->revived )
        {
            WriteNode *parent = node->parent;
            try
            {
                complete( *node );
            }
            catch( const std::exception &e )
            {
                if( failure.empty() )
                {
                    failure =
                        ( boost::format( "at location \"%1%\": %2%" ) % pathString( node->path() ) % e.what() ).str();
                }
            }
            parent->openChildren.erase( node->name );
            node = parent;
        }
    }

    // The order matters. Finishing the open locations still adds lists to `timeTable`, so the
    // table can be written only after them, and the commit comes last. Any failure discards the
    // store and is passed on to `close` or to the destructor.
    void write()
    {
        closed = true;
        try
        {
            if( !failure.empty() )
            {
                throw IOException( failure );
            }
            finishOpen( root );

            IndexedIOPtr timesDir = top->subdirectory( g_sampleTimesEntry, IndexedIO::CreateIfMissing );
            // Each list is stored under the number that `timesIndex` gave to the locations. The
            // map is ordered by content, so the entries need not be written in the order of their
            // numbers.
            for( const auto &t : timeTable )
            {
                timesDir->write( InternedString( static_cast<long>( t.second ) ), t.first.data(), t.first.size() );
            }

            // The frame rate sits in a compound within a compound object, the same nesting that
            // the reading constructor looks through.
            CompoundObjectPtr header( new CompoundObject );
            CompoundDataPtr app( new CompoundData );
            app->writable()[g_frameRateEntry] = new FloatData( frameRate );
            header->members()[g_headerAppEntry] = app;
            header->save( top, g_headerEntry );

            top->commit();
        }
        catch( ... )
        {
            // Nothing half-written takes the file's place.
            FileIndexedIO::discard( *top );
            // Nodes that objects still use remain in the tree and hold handles of their own into
            // the store. Resetting `top` alone would leave those open.
            releaseDirectories( root );
            top.reset();
            throw;
        }
        // The store is done with; release it so that its file is closed.
        releaseDirectories( root );
        top.reset();
    }

    // Writes the locations still open, children first (in their order),
    // each folded into its parent once written; those objects still use stay
    // in memory, written. A loop rather than a call per level, whatever the
    // depth.
    void finishOpen( WriteNode &start )
    {
        struct Step
        {
            WriteNode *node;
            std::size_t nextChild;
        };
        std::vector<Step> steps{ { &start, 0 } };
        while( !steps.empty() )
        {
            WriteNode &node = *steps.back().node;
            if( steps.back().nextChild < node.childOrder.size() )
            {
                const Name &n = node.childOrder[steps.back().nextChild++];
                auto it = node.openChildren.find( n );
                if( it != node.openChildren.end() )
                {
                    steps.push_back( { it->second.get(), 0 } );
                }
                continue;
            }
            finish( node );
            steps.pop_back();
            if( !steps.empty() )
            {
                fold( node );
            }
        }
    }

    // Lets go of the directories of `start` and of the open locations below
    // it.
    static void releaseDirectories( WriteNode &start )
    {
        std::vector<WriteNode *> nodes{ &start };
        while( !nodes.empty() )
        {
            WriteNode &node = *nodes.back();
            nodes.pop_back();
            node.dir.reset();
            node.childrenDir.reset();
            node.objectDir.reset();
            node.attributesDir.reset();
            for( auto &a : node.attributes )
            {
                a.dir.reset();
            }
            for( auto &c : node.openChildren )
            {
                nodes.push_back( c.second.get() );
            }
        }
    }

    // Equal lists share a number, given in the order first met: {0}, {0, 1} and {0} again give 0,
    // 1 and 0. The size is read before the insertion, so it is the next free number, and it is
    // ignored when the list is already there.
    std::uint64_t timesIndex( const Times &times )
    {
        auto inserted = timeTable.emplace( times, timeTable.size() );
        if( inserted.second )
        {
            timesByIndex.push_back( &inserted.first->first );
        }
        return inserted.first->second;
    }

    // Writes a location whose children are complete, folds it into its
    // parent and lets its directories go.
    void complete( WriteNode &node )
    {
        // `finish` has to come first, since it computes the bound that `fold` passes on to the
        // parent.
        finish( node );
        fold( node );
        releaseDirectories( node );
    }

    // What the parent keeps of a complete child.
    void fold( WriteNode &node )
    {
        // The pair `names` holds tags first and set names second. For the parent, the child's own
        // tags and those from below it are descendant tags alike, so they are merged into one
        // list, the child's own first.
        WriteNode &parent = *node.parent;
        Contribution names;
        NameList descendantTags;
        descendantNames( node, descendantTags, names.second );
        for( const NameList *tags : { &node.localTags, &descendantTags } )
        {
            for( const Name &t : *tags )
            {
                appendUnique( names.first, t );
            }
        }
        // The set names of the child itself come first.
        NameList setNames;
        for( const auto &s : node.sets )
        {
            setNames.push_back( s.first );
        }
        for( const Name &n : names.second )
        {
            appendUnique( setNames, n );
        }
        names.second.swap( setNames );
        // Children may complete in any order. If the third is the first to do so, the list grows
        // to three entries, with 0 for the other two.
        if( parent.childContributions.size() <= node.index )
        {
            parent.childContributions.resize( node.index + 1, 0 );
        }
        parent.childContributions[node.index] = contributionNumber( names );
        parent.anyChildComplete = true;
        // A bound written on the parent takes precedence over one computed from its children, so
        // nothing is gathered once there is one. A child with no bound, written or computed, has
        // nothing to add.
        if( parent.boundTimes.empty() && !node.boundTimes.empty() )
        {
            foldBound( parent, node.name, { &node.boundTimes, &node.bounds, &node.transformTimes, &node.transforms } );
        }
    }

    // Adds a child's bound, as `parent` sees it, to the children's bounds.
    void foldBound( WriteNode &parent, const Name &child, const BoundSource &source )
    {
        // The times are merged first, so that the earlier children have a box at each time of the
        // new child. Then the new child is evaluated at every merged time, including those at
        // which it has no sample. A parent with boxes at {0, 2} and a child sampled at {1} end up
        // with {0, 1, 2}, all three boxes extended by the child.
        addChildBoundTimes( parent, source.times() );
        for( std::size_t i = 0; i < parent.childBoundTimes.size(); ++i )
        {
            parent.childBounds[i].extendBy( source.at( parent.childBoundTimes[i] ) );
        }
        if( source.constant() )
        {
            // Any time would do for a constant source, since `at` gives the same box for all of
            // them.
            parent.constantChildBound.extendBy( source.at( 0.0 ) );
        }
        else
        {
            parent.varyingBoundChildren.push_back( child );
        }
    }

    // Makes room for `times` in the children's bounds, giving each new time
    // the bounds of the children folded so far.
    void addChildBoundTimes( WriteNode &parent, const Times &times )
    {
        Times added;
        // Both lists are sorted, as `set_difference` requires. Times that are already present keep
        // the boxes they have, and if all are, nothing has to be read from the store.
        std::set_difference( times.begin(), times.end(), parent.childBoundTimes.begin(), parent.childBoundTimes.end(),
                             std::back_inserter( added ) );
        if( added.empty() )
        {
            return;
        }
        // Each new time starts from the union of the unchanging children, which needs no reading.
        // The varying ones are then loaded one at a time, so that the samples of only one child
        // are in memory at once.
        std::vector<Imath::Box3d> boxes( added.size(), parent.constantChildBound );
        for( const Name &c : parent.varyingBoundChildren )
        {
            StoredBound stored( *this, parent, c );
            for( std::size_t i = 0; i < added.size(); ++i )
            {
                boxes[i].extendBy( stored.source().at( added[i] ) );
            }
        }
        Times mergedTimes;
        std::vector<Imath::Box3d> mergedBoxes;
        // Merges two sorted lists that have no time in common. {0, 2} with {1, 3} added is taken
        // as 0, 1, 2, 3, each time with its own box. When one list runs out the test picks the
        // other for the rest.
        for( std::size_t i = 0, j = 0; i < parent.childBoundTimes.size() || j < added.size(); )
        {
            if( j == added.size() || ( i < parent.childBoundTimes.size() && parent.childBoundTimes[i] < added[j] ) )
            {
                mergedTimes.push_back( parent.childBoundTimes[i] );
                mergedBoxes.push_back( parent.childBounds[i++] );
            }
            else
            {
                mergedTimes.push_back( added[j] );
                mergedBoxes.push_back( boxes[j++] );
            }
        }
        parent.childBoundTimes.swap( mergedTimes );
        parent.childBounds.swap( mergedBoxes );
    }

    // A complete child's bound and transform, read back from the store.
    struct StoredBound
    {
        // The child must have been finished, so that its entries exist. Its times index is looked
        // up in the table in memory, as the table itself reaches the store only at the close.
        StoredBound( WriteFile &file, WriteNode &parent, const Name &child )
        {
            IndexedIOPtr dir = parent.childrenDir->subdirectory( child );
            file.readValues( dir.get(), g_boundEntry, 6, boundTimes, bounds );
            file.readValues( dir.get(), g_transformEntry, 16, transformTimes, transforms );
        }
        BoundSource source() const { return { &boundTimes, &bounds, &transformTimes, &transforms }; }

        Times boundTimes;
        std::vector<double> bounds;
        Times transformTimes;
        std::vector<double> transforms;
    };

    // Clearing first means that a quantity which was not written leaves both lists empty. The size
    // check protects the unchecked indexing in `transformAt` and `boundAt`.
    void readValues( IndexedIO *parent, const InternedString &name, std::size_t valuesPerSample, Times &times,
                     std::vector<double> &values ) const
    {
        times.clear();
        values.clear();
        ConstIndexedIOPtr dir = parent->subdirectory( name, IndexedIO::NullIfMissing );
        if( !dir )
        {
            return;
        }
        times = readTimes( dir.get() );
        dir->readArray( g_valuesEntry, values );
        if( values.size() != times.size() * valuesPerSample )
        {
            throw IOException( boost::format( "SceneCache: \"%1%\" of \"%2%\" was written with %3% values for %4% "
                                              "samples" ) %
                               name % fileName % values.size() % times.size() );
        }
    }

    const Times &readTimes( const IndexedIO *dir ) const
    {
        std::uint64_t index = 0;
        dir->read( g_sampleTimesEntry, index );
        // `at` throws for an index beyond the table, where `operator[]` would read past its end.
        return *timesByIndex.at( index );
    }

    // The result refers either to a stored box or to `blended`, which the caller supplies so that
    // no reference to a local is returned. When either box is empty there are no two sets of
    // corners to blend, and the earlier box is used as it is.
    static const Imath::Box3d &objectBoundAt( const WriteNode &node, double time, Imath::Box3d &blended )
    {
        const SceneCacheSampling::Span span = SceneCacheSampling::span( node.objectTimes, time );
        const Imath::Box3d &a = node.objectBounds[span.first];
        const Imath::Box3d &b = node.objectBounds[span.second];
        if( span.x == 0.0 || a.isEmpty() || b.isEmpty() )
        {
            return a;
        }
        blended = SceneCacheSampling::blendBoxes( a, b, span.x );
        return blended;
    }

    // Objects that are not primitives, and primitives with an empty bound, give an empty box. The
    // list of bounds thus keeps one entry per sample whatever was written.
    static Imath::Box3d objectBound( const Object *object )
    {
        if( const auto *primitive = runTimeCast<const Primitive>( object ) )
        {
            const Imath::Box3f b = primitive->bound();
            if( !b.isEmpty() )
            {
                return Imath::Box3d( Imath::V3d( b.min ), Imath::V3d( b.max ) );
            }
        }
        return Imath::Box3d();
    }

    // Computes a bound that was not written from the node's object and its
    // children, sampled at every time at which any of them changes.
    void computeBound( WriteNode &node )
    {
        if( !node.objectBoundsKnown )
        {
            node.objectBounds.clear();
            for( std::size_t i = 0; i < node.objectTimes.size(); ++i )
            {
                ObjectPtr o = Object::load( node.objectDir, sampleName( i ) );
                node.objectBounds.push_back( objectBound( o.get() ) );
            }
            node.objectBoundsKnown = true;
        }
        const bool objectBounded = std::any_of( node.objectBounds.begin(), node.objectBounds.end(),
                                                []( const Imath::Box3d &b ) { return !b.isEmpty(); } );
        if( objectBounded )
        {
            addChildBoundTimes( node, node.objectTimes );
        }
        for( std::size_t i = 0; i < node.childBoundTimes.size(); ++i )
        {
            const double t = node.childBoundTimes[i];
            Imath::Box3d b = node.childBounds[i];
            if( objectBounded )
            {
                Imath::Box3d blended;
                b.extendBy( objectBoundAt( node, t, blended ) );
            }
            if( b.isEmpty() )
            {
                continue;
            }
            node.boundTimes.push_back( t );
            node.bounds.insert( node.bounds.end(), { b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z } );
        }
    }

    void writeValues( IndexedIO *parent, const InternedString &name, const Times &times,
                      const std::vector<double> &values, bool computed )
    {
        // Nothing is written for a quantity without samples, so that reading finds no entry and
        // takes the quantity as absent.
        if( times.empty() )
        {
            return;
        }
        IndexedIOPtr dir = parent->subdirectory( name, IndexedIO::CreateIfMissing );
        // A computed bound lists its values first: the order tells a
        // location read back whether to compute its bound again.
        if( computed )
        {
            dir->write( g_valuesEntry, values.data(), values.size() );
        }
        dir->write( g_sampleTimesEntry, timesIndex( times ) );
        if( !computed )
        {
            dir->write( g_valuesEntry, values.data(), values.size() );
        }
    }

    static void writeNames( IndexedIO *dir, const InternedString &name, const NameList &names )
    {
        if( !names.empty() )
        {
            dir->write( name, names.data(), names.size() );
        }
    }

    static void removeIfPresent( IndexedIO *dir, const InternedString &name )
    {
        if( dir->hasEntry( name ) )
        {
            dir->remove( name );
        }
    }

    // The tags the descendants of `node` have as ancestor tags: the local
    // tags of its ancestors, from the root down, then its own. Kept by each
    // location until a local tag changes anywhere, so that locations written
    // one inside another cost their depth once, not once each.
    const NameList &tagsBelow( WriteNode &node ) const
    {
        std::vector<WriteNode *> stale;
        WriteNode *known = &node;
        for( ; known && known->belowVersion != tagsVersion; known = known->parent )
        {
            stale.push_back( known );
        }
        static const NameList g_none;
        const NameList *above = known ? &known->below : &g_none;
        for( auto it = stale.rbegin(); it != stale.rend(); ++it )
        {
            WriteNode &n = **it;
            n.below = *above;
            for( const Name &t : n.localTags )
            {
                appendUnique( n.below, t );
            }
            n.belowVersion = tagsVersion;
            above = &n.below;
        }
        return node.below;
    }

    // The tags of the node's ancestors: their local tags, from the root
    // down.
    NameList ancestorTagsOf( WriteNode &node ) const { return node.parent ? tagsBelow( *node.parent ) : NameList(); }

    // Writes the tags of a location; a location written before has its
    // old ones replaced.
    static void writeTags( IndexedIO *dir, const NameList &local, const NameList &descendant, const NameList &ancestor,
                           bool replace )
    {
        // The whole directory goes, because an empty list is not written: replacing entry by entry
        // would leave the old entry of a list that has become empty.
        if( replace )
        {
            removeIfPresent( dir, g_tagsEntry );
        }
        if( !local.empty() || !descendant.empty() || !ancestor.empty() )
        {
            IndexedIOPtr tags = dir->subdirectory( g_tagsEntry, IndexedIO::CreateIfMissing );
            writeNames( tags.get(), g_localTagsEntry, local );
            writeNames( tags.get(), g_descendantTagsEntry, descendant );
            writeNames( tags.get(), g_ancestorTagsEntry, ancestor );
        }
    }

    // Rewrites the ancestor tags of the complete locations below the
    // children directory `childrenDir`, whose ancestors' tags are
    // `ancestors`, where they differ. A loop rather than a call per level,
    // whatever the depth.
    static void updateAncestorTags( IndexedIO *childrenDir, const NameList &ancestors )
    {
        struct Step
        {
            IndexedIOPtr childrenDir;
            NameList ancestors;
        };
        std::vector<Step> steps{ { IndexedIOPtr( childrenDir ), ancestors } };
        while( !steps.empty() )
        {
            const Step step = std::move( steps.back() );
            steps.pop_back();
            NameList names;
            step.childrenDir->entryIds( names, IndexedIO::Directory );
            for( const Name &n : names )
            {
                IndexedIOPtr dir = step.childrenDir->subdirectory( n );
                NameList local, descendant, ancestor;
                if( ConstIndexedIOPtr tags = dir->subdirectory( g_tagsEntry, IndexedIO::NullIfMissing ) )
                {
                    readNames( tags.get(), g_localTagsEntry, local );
                    readNames( tags.get(), g_descendantTagsEntry, descendant );
                    readNames( tags.get(), g_ancestorTagsEntry, ancestor );
                }
                if( ancestor != step.ancestors )
                {
                    writeTags( dir.get(), local, descendant, step.ancestors, true );
                }
                if( IndexedIOPtr children = dir->subdirectory( g_childrenEntry, IndexedIO::NullIfMissing ) )
                {
                    NameList below = step.ancestors;
                    for( const Name &t : local )
                    {
                        appendUnique( below, t );
                    }
                    steps.push_back( { children, std::move( below ) } );
                }
            }
        }
    }

    static void readNames( const IndexedIO *dir, const InternedString &name, NameList &names )
    {
        names.clear();
        if( dir->hasEntry( name ) )
        {
            dir->readArray( name, names );
        }
    }

    // Writes what waited in memory for the node to be complete.
    void finish( WriteNode &node )
    {
        // Noted before `computeBound` fills `boundTimes`, after which a computed bound could not
        // be told from a written one. `writeValues` needs to know.
        const bool computedBound = node.boundTimes.empty();
        if( computedBound )
        {
            computeBound( node );
        }

        IndexedIO *dir = node.dir.get();
        if( node.revived )
        {
            // Written again whole.
            removeIfPresent( dir, g_boundEntry );
            removeIfPresent( dir, g_descendantSetNamesEntry );
        }
        writeValues( dir, g_transformEntry, node.transformTimes, node.transforms, false );
        writeValues( dir, g_boundEntry, node.boundTimes, node.bounds, computedBound );
        // The samples of objects and attributes are in the store already. Only their times, which
        // could grow until now, are left to write.
        if( node.objectDir )
        {
            node.objectDir->write( g_sampleTimesEntry, timesIndex( node.objectTimes ) );
        }
        for( const auto &a : node.attributes )
        {
            a.dir->write( g_sampleTimesEntry, timesIndex( a.times ) );
        }

        NameList descendantTags;
        NameList descendantSetNames;
        descendantNames( node, descendantTags, descendantSetNames );
        const NameList ancestors = ancestorTagsOf( node );
        writeTags( dir, node.localTags, descendantTags, ancestors, node.revived );
        if( node.lateTags && node.childrenDir )
        {
            NameList below = ancestors;
            for( const Name &t : node.localTags )
            {
                appendUnique( below, t );
            }
            updateAncestorTags( node.childrenDir.get(), below );
            node.lateTags = false;
        }

        if( !node.sets.empty() )
        {
            IndexedIOPtr sets = dir->subdirectory( g_setsEntry, IndexedIO::CreateIfMissing );
            for( const auto &s : node.sets )
            {
                removeIfPresent( sets.get(), s.first );
                IndexedIOPtr setDir = sets->subdirectory( s.first, IndexedIO::CreateIfMissing );
                // A set becomes two flat arrays, the lengths of its paths and all their names in a
                // row. The paths a/b and c give the lengths {2, 1} and the names {a, b, c}, which
                // `readSet` splits again.
                std::vector<std::uint64_t> lengths;
                NameList names;
                for( const Path &p : s.second )
                {
                    lengths.push_back( p.size() );
                    names.insert( names.end(), p.begin(), p.end() );
                }
                // Empty arrays are left out; reading takes them as empty.
                if( !lengths.empty() )
                {
                    setDir->write( g_lengthsEntry, lengths.data(), lengths.size() );
                }
                writeNames( setDir.get(), g_namesEntry, names );
            }
        }
        writeNames( dir, g_descendantSetNamesEntry, descendantSetNames );
    }

    // A complete child of `parent`, read back from the store to be written
    // again. It stays until the file is closed.
    WriteNode *revive( WriteNode &parent, const Name &name )
    {
        auto node = std::make_unique<WriteNode>();
        WriteNode &n = *node;
        parent.adopt( n, name );
        n.revived = true;
        n.index = static_cast<std::size_t>( std::find( parent.childOrder.begin(), parent.childOrder.end(), name ) -
                                            parent.childOrder.begin() );
        n.dir = parent.childrenDir->subdirectory( name );
        n.childrenDir = n.dir->subdirectory( g_childrenEntry, IndexedIO::NullIfMissing );
        if( n.childrenDir )
        {
            n.childrenDir->entryIds( n.childOrder, IndexedIO::Directory );
            n.anyChildComplete = !n.childOrder.empty();
        }
        readValues( n.dir.get(), g_transformEntry, 16, n.transformTimes, n.transforms );
        IndexedIO::EntryIDList boundEntries;
        if( ConstIndexedIOPtr bound = n.dir->subdirectory( g_boundEntry, IndexedIO::NullIfMissing ) )
        {
            bound->entryIds( boundEntries );
        }
        const bool computedBound = !boundEntries.empty() && boundEntries.front() == g_valuesEntry;
        if( !computedBound )
        {
            readValues( n.dir.get(), g_boundEntry, 6, n.boundTimes, n.bounds );
        }
        n.objectDir = n.dir->subdirectory( g_objectEntry, IndexedIO::NullIfMissing );
        if( n.objectDir )
        {
            n.objectTimes = readTimes( n.objectDir.get() );
            n.objectBoundsKnown = false;
        }
        n.attributesDir = n.dir->subdirectory( g_attributesEntry, IndexedIO::NullIfMissing );
        if( n.attributesDir )
        {
            NameList names;
            n.attributesDir->entryIds( names );
            for( const Name &a : names )
            {
                IndexedIOPtr d = n.attributesDir->subdirectory( a );
                n.attributes.push_back( { a, readTimes( d.get() ), d } );
            }
        }
        if( ConstIndexedIOPtr tags = n.dir->subdirectory( g_tagsEntry, IndexedIO::NullIfMissing ) )
        {
            readNames( tags.get(), g_localTagsEntry, n.localTags );
            ++tagsVersion;
            // Its children's tags and those written as descendant tags,
            // as one list: both are descendant tags again.
            readNames( tags.get(), g_descendantTagsEntry, n.extraDescendantTags );
        }
        readNames( n.dir.get(), g_descendantSetNamesEntry, n.descendantSetNames );
        if( computedBound )
        {
            for( const Name &c : n.childOrder )
            {
                StoredBound stored( *this, n, c );
                if( !stored.boundTimes.empty() )
                {
                    foldBound( n, c, stored.source() );
                }
            }
        }
        WriteNode *result = node.get();
        parent.openChildren.emplace( name, std::move( node ) );
        return result;
    }
};

//////////////////////////////////////////////////////////////////////////
// SceneCache
//////////////////////////////////////////////////////////////////////////

SceneCache::SceneCache( const std::string &fileName, unsigned mode )
{
    if( mode == IndexedIO::Read )
    {
        auto file = std::make_shared<ReadFile>();
        file->fileName = fileName;
        file->top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Read );
        const auto root = []() { return rootPath; };

        if( file->checkEntry( file->top.get(), g_sampleTimesEntry, IndexedIO::Invalid, false, root ) )
        {
            ConstIndexedIOPtr timesDir = file->top->subdirectory( g_sampleTimesEntry );
            NameList ids;
            timesDir->entryIds( ids );
            // Entries are named by their index; any order of writing is fine.
            file->times.resize( ids.size() );
            std::vector<bool> seen( ids.size(), false );
            for( const Name &id : ids )
            {
                char *end = nullptr;
                const unsigned long index = std::strtoul( id.c_str(), &end, 10 );
                if( id.empty() || *end || index >= ids.size() || seen[index] )
                {
                    file->corrupt( rootPath, "unexpected sample times entry \"" + id.string() + "\"" );
                }
                seen[index] = true;
                IndexedIO::Entry e;
                file->checkEntry( timesDir.get(), id, IndexedIO::DoubleArray, true, root, &e );
                Times &t = file->times[index];
                t.resize( e.arrayLength() );
                timesDir->read( id, t.data(), t.size() );
                for( std::size_t i = 1; i < t.size(); ++i )
                {
                    if( !( t[i] > t[i - 1] ) )
                    {
                        file->corrupt( rootPath, "sample times \"" + id.string() + "\" are not increasing" );
                    }
                }
            }
        }

        if( file->top->hasEntry( g_headerEntry ) )
        {
            ObjectPtr header = Object::load( file->top, g_headerEntry );
            if( auto *h = runTimeCast<CompoundObject>( header.get() ) )
            {
                if( auto *app = h->member<CompoundData>( g_headerAppEntry ) )
                {
                    if( auto *fps = app->member<FloatData>( g_frameRateEntry ) )
                    {
                        file->frameRate = fps->readable();
                    }
                }
            }
        }

        file->checkEntry( file->top.get(), g_rootEntry, IndexedIO::Invalid, true, root );
        ConstIndexedIOPtr rootDir = file->top->subdirectory( g_rootEntry );
        m_location = std::make_shared<const ReadLocation>( std::move( file ), std::move( rootDir ) );
    }
    else if( mode == IndexedIO::Write )
    {
        auto file = std::make_shared<WriteFile>();
        file->fileName = fileName;
        file->top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
        file->root.name = g_rootName;
        file->root.identity.append( fileName );
        file->root.dir = file->top->subdirectory( g_rootEntry, IndexedIO::CreateIfMissing );
        m_node = &file->root;
        ++m_node->handles;
        m_writer = std::move( file );
    }
    else
    {
        throw InvalidArgumentException(
            boost::format( "SceneCache: unsupported open mode %1% for \"%2%\" (read or write only)" ) % mode %
            fileName );
    }
}

SceneCache::SceneCache( std::shared_ptr<const ReadLocation> location ) : m_location( std::move( location ) ) {}

SceneCache::SceneCache( std::shared_ptr<WriteFile> file, WriteNode *node )
    : m_writer( std::move( file ) ), m_node( node )
{
    // The caller holds the file's lock.
    ++m_node->handles;
}

SceneCache::~SceneCache()
{
    if( m_writer && m_node )
    {
        // The guard ends before the members are destroyed. If this is the last object, the mutex
        // is therefore free by the time `~WriteFile` writes the file.
        std::lock_guard<std::mutex> lock( m_writer->mutex );
        m_writer->release( m_node );
    }
}

const SceneCache::ReadLocation &SceneCache::reading( const char *what ) const
{
    if( !m_location )
    {
        throw IOException( boost::format( "SceneCache: cannot %1% of \"%2%\": \"%3%\" is open for writing" ) % what %
                           pathString( m_node->path() ) % m_writer->fileName );
    }
    return *m_location;
}

SceneCache::WriteNode &SceneCache::writing( const char *what ) const
{
    if( !m_writer )
    {
        throw IOException( boost::format( "SceneCache: cannot %1% of \"%2%\": \"%3%\" is open for reading" ) % what %
                           pathString( m_location->path() ) % m_location->file->fileName );
    }
    if( m_writer->closed )
    {
        throw IOException( boost::format( "SceneCache: cannot %1% of \"%2%\": \"%3%\" is already closed" ) % what %
                           pathString( m_node->path() ) % m_writer->fileName );
    }
    return *m_node;
}

std::unique_lock<std::mutex> SceneCache::lockForWriting( const char *what ) const
{
    if( !m_writer )
    {
        writing( what );
    }
    std::unique_lock<std::mutex> lock( m_writer->mutex );
    writing( what );
    return lock;
}

// The methods that report an index call this with the writer's lock held. It gets the path through
// `path`, which does not lock; taking the same mutex again would deadlock.
void SceneCache::throwSampleIndex( const char *what, std::size_t index, std::size_t size ) const
{
    Path p;
    path( p );
    throw InvalidArgumentException( boost::format( "SceneCache: %1% sample index %2% out of range (%3% samples) at "
                                                   "\"%4%\"" ) %
                                    what % index % size % pathString( p ) );
}

std::string SceneCache::fileName() const
{
    return m_location ? m_location->file->fileName : m_writer->fileName;
}

SceneCache::Name SceneCache::name() const
{
    if( m_location )
    {
        return m_location->depth ? m_location->name : g_rootName;
    }
    return m_node->parent ? m_node->name : g_rootName;
}

void SceneCache::path( Path &p ) const
{
    p = m_location ? m_location->path() : m_node->path();
}

// Bound and transform

bool SceneCache::hasBound() const
{
    // While a location is being written this tells only of bounds given to `writeBound`. A
    // computed one exists once the location has been finished.
    return numBoundSamples() > 0;
}

Imath::Box3d SceneCache::readBound( double time ) const
{
    const ReadLocation::Transform &t = reading( "read the bound" ).transform();
    return t.boundTimes ? boundAt( *t.boundTimes, t.bounds, time ) : Imath::Box3d();
}

void SceneCache::writeBound( const Imath::Box3d &bound, double time )
{
    const auto lock = lockForWriting( "write the bound" );
    WriteNode &n = *m_node;
    appendTime( n.boundTimes, time, "bound", n );
    n.bounds.insert( n.bounds.end(), { bound.min.x, bound.min.y, bound.min.z, bound.max.x, bound.max.y, bound.max.z } );
}

Tamrel::DataPtr SceneCache::readTransform( double time ) const
{
    return new M44dData( readTransformAsMatrix( time ) );
}

Imath::M44d SceneCache::readTransformAsMatrix( double time ) const
{
    const ReadLocation::Transform &t = reading( "read the transform" ).transform();
    return t.transformTimes ? transformAt( *t.transformTimes, t.transforms, time ) : Imath::M44d();
}

void SceneCache::writeTransform( const Tamrel::Data *transform, double time )
{
    Imath::M44d m;
    if( const auto *d = runTimeCast<const M44dData>( transform ) )
    {
        m = d->readable();
    }
    else if( const auto *f = runTimeCast<const M44fData>( transform ) )
    {
        m = Imath::M44d( f->readable() );
    }
    else
    {
        throw InvalidArgumentException( boost::format( "SceneCache: a transform must be M44dData, not %1%" ) %
                                        ( transform ? transform->typeName() : "null" ) );
    }
    const auto lock = lockForWriting( "write the transform" );
    WriteNode &n = *m_node;
    if( n.parent == nullptr )
    {
        throw InvalidArgumentException( "SceneCache: the root location has no transform" );
    }
    appendTime( n.transformTimes, time, "transform", n );
    n.transforms.insert( n.transforms.end(), &m.x[0][0], &m.x[0][0] + 16 );
}

// Attributes

bool SceneCache::hasAttribute( const Name &name ) const
{
    if( m_location )
    {
        return m_location->attributes().times( name ) != nullptr;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    for( const auto &a : m_node->attributes )
    {
        if( a.name == name )
        {
            return true;
        }
    }
    return false;
}

void SceneCache::attributeNames( NameList &attrs ) const
{
    attrs.clear();
    if( m_location )
    {
        for( const auto &a : m_location->attributes().list )
        {
            attrs.push_back( a.first );
        }
        return;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    for( const auto &a : m_node->attributes )
    {
        attrs.push_back( a.name );
    }
}

Tamrel::ConstObjectPtr SceneCache::readAttribute( const Name &name, double time ) const
{
    const ReadLocation &l = reading( "read an attribute" );
    const Times *times = l.attributes().times( name );
    if( !times || times->empty() )
    {
        return nullptr;
    }
    return sampledObjectAt( l.dir->subdirectory( g_attributesEntry )->subdirectory( name ).get(), *times, time );
}

void SceneCache::writeAttribute( const Name &name, const Tamrel::Object *attribute, double time )
{
    checkName( name, "attribute" );
    if( !attribute )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: null value for the attribute \"%1%\"" ) %
                                        name.string() );
    }
    const auto lock = lockForWriting( "write an attribute" );
    WriteNode &n = *m_node;
    WriteNode::Attribute *a = nullptr;
    for( auto &existing : n.attributes )
    {
        if( existing.name == name )
        {
            a = &existing;
        }
    }
    if( !a )
    {
        if( !n.attributesDir )
        {
            n.attributesDir = n.dir->subdirectory( g_attributesEntry, IndexedIO::CreateIfMissing );
        }
        n.attributes.push_back( { name, {}, n.attributesDir->subdirectory( name, IndexedIO::CreateIfMissing ) } );
        a = &n.attributes.back();
    }
    appendTime( a->times, time, "attribute", n );
    try
    {
        attribute->save( a->dir, sampleName( a->times.size() - 1 ) );
    }
    catch( ... )
    {
        a->times.pop_back();
        throw;
    }
}

// Tags and sets

bool SceneCache::hasTag( const Name &name, int filter ) const
{
    const ReadLocation::Tags &t = reading( "read tags" ).tags();
    return ( ( filter & LocalTag ) && contains( t.local, name ) ) ||
           ( ( filter & DescendantTag ) && contains( t.descendant, name ) ) ||
           ( ( filter & AncestorTag ) && contains( t.ancestor, name ) );
}

void SceneCache::readTags( NameList &tags, int filter ) const
{
    const ReadLocation::Tags &t = reading( "read tags" ).tags();
    tags.clear();
    if( filter & LocalTag )
    {
        tags = t.local;
    }
    if( filter & DescendantTag )
    {
        for( const Name &n : t.descendant )
        {
            appendUnique( tags, n );
        }
    }
    if( filter & AncestorTag )
    {
        for( const Name &n : t.ancestor )
        {
            appendUnique( tags, n );
        }
    }
}

void SceneCache::writeTags( const NameList &tags )
{
    for( const Name &t : tags )
    {
        checkName( t, "tag" );
    }
    const auto lock = lockForWriting( "write tags" );
    for( const Name &t : tags )
    {
        if( m_node->addLocalTag( t ) )
        {
            ++m_writer->tagsVersion;
        }
    }
}

void SceneCache::writeDescendantTags( const NameList &tags )
{
    for( const Name &t : tags )
    {
        checkName( t, "tag" );
    }
    const auto lock = lockForWriting( "write tags" );
    for( const Name &t : tags )
    {
        appendUnique( m_node->extraDescendantTags, t );
    }
}

SceneCache::NameList SceneCache::setNames( bool includeDescendantSets ) const
{
    const ReadLocation::Sets &sets = reading( "read set names" ).sets();
    NameList result = sets.names;
    if( includeDescendantSets )
    {
        for( const Name &s : sets.descendantNames )
        {
            appendUnique( result, s );
        }
    }
    return result;
}

Tamrel::PathMatcher SceneCache::readSet( const Name &name, bool includeDescendantSets,
                                         const Tamrel::Canceller *canceller ) const
{
    reading( "read a set" );
    PathMatcher result;
    // Each location holding the set adds its paths below where it is; the
    // locations below it that hold some of it are visited in turn, one
    // level at a time down a stack, whatever the depth.
    struct Step
    {
        std::shared_ptr<const ReadLocation> location;
        std::size_t nextChild;
    };
    std::vector<Step> steps{ { m_location, 0 } };
    Path prefix;
    bool first = true;
    while( !steps.empty() )
    {
        Step &step = steps.back();
        const ReadLocation &l = *step.location;
        const ReadLocation::Sets &sets = l.sets();
        if( first )
        {
            first = false;
            if( contains( sets.names, name ) )
            {
                result.addPaths( storedSet( l, name ), prefix );
            }
        }
        const bool below = includeDescendantSets && contains( sets.descendantNames, name );
        const ReadLocation::Children *children = below ? &l.children() : nullptr;
        if( !children || step.nextChild == children->names.size() )
        {
            steps.pop_back();
            if( !prefix.empty() && !steps.empty() )
            {
                prefix.pop_back();
            }
            continue;
        }
        Canceller::check( canceller );
        const Name &c = children->names[step.nextChild++];
        ConstIndexedIOPtr childDir = children->dir->subdirectory( c );
        auto child = std::make_shared<const ReadLocation>( step.location, c, std::move( childDir ) );
        prefix.push_back( c );
        first = true;
        steps.push_back( { std::move( child ), 0 } );
    }
    return result;
}

Tamrel::PathMatcher SceneCache::storedSet( const ReadLocation &l, const Name &name )
{
    PathMatcher result;
    const ReadFile &f = l.readFile();
    ConstIndexedIOPtr setDir = l.dir->subdirectory( g_setsEntry )->subdirectory( name );
    std::vector<std::uint64_t> lengths;
    NameList names;
    IndexedIO::Entry e;
    if( f.checkEntry( setDir.get(), g_lengthsEntry, IndexedIO::UInt64Array, false, l.pathOf(), &e ) )
    {
        setDir->readArray( g_lengthsEntry, lengths );
    }
    f.readNames( setDir.get(), g_namesEntry, names, l.pathOf() );
    std::size_t offset = 0;
    for( std::uint64_t length : lengths )
    {
        if( length > names.size() - offset )
        {
            f.corrupt( l.path(), "set \"" + name.string() + "\" has inconsistent path lengths" );
        }
        result.addPath( Path( names.begin() + offset, names.begin() + offset + length ) );
        offset += length;
    }
    if( offset != names.size() )
    {
        f.corrupt( l.path(), "set \"" + name.string() + "\" has inconsistent path lengths" );
    }
    return result;
}

void SceneCache::writeSet( const Name &name, const Tamrel::PathMatcher &set )
{
    checkName( name, "set" );
    const auto lock = lockForWriting( "write a set" );
    m_node->sets[name] = set;
}

void SceneCache::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    SampledSceneInterface::hashSet( setName, h );
    appendIdentity( h );
}

void SceneCache::appendIdentity( Tamrel::MurmurHash &h ) const
{
    if( m_location )
    {
        h.append( m_location->identity );
        h.append( static_cast<std::uint64_t>( m_location->depth ) );
        return;
    }
    h.append( m_node->identity );
    h.append( static_cast<std::uint64_t>( m_node->depth ) );
}

// Object

bool SceneCache::hasObject() const
{
    return numObjectSamples() > 0;
}

Tamrel::ConstObjectPtr SceneCache::readObject( double time, const Tamrel::Canceller *canceller ) const
{
    const ReadLocation::ObjectSamples &o = reading( "read the object" ).object();
    Canceller::check( canceller );
    if( !o.times || o.times->empty() )
    {
        return nullptr;
    }
    // A damaged object (a mesh whose ids point past its points) is left
    // out with a warning, as the USD scene leaves out prims of damaged
    // topology: one bad value does not make the rest of the file unreadable.
    // Failures to read the file itself still fail.
    try
    {
        return sampledObjectAt( reading( "read the object" ).dir->subdirectory( g_objectEntry ).get(), *o.times, time );
    }
    catch( const DamagedDataException &e )
    {
        Path p;
        path( p );
        msg( MessageLevel::Warning, g_context,
             boost::format( "Ignoring the object of \"%1%\" in \"%2%\" at time %3% (%4%)" ) % pathString( p ) %
                 fileName() % time % e.what() );
        return nullptr;
    }
}

PrimitiveVariableMap SceneCache::readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames,
                                                               double time ) const
{
    PrimitiveVariableMap result;
    // The whole object is loaded, and blended if need be, before the variables are picked, so
    // asking for fewer names does not make the read cheaper. Names that the primitive lacks are
    // skipped, and any other kind of object gives an empty map.
    ConstObjectPtr object = readObject( time );
    const auto *primitive = runTimeCast<const Primitive>( object.get() );
    if( !primitive )
    {
        return result;
    }
    for( const InternedString &n : primVarNames )
    {
        auto it = primitive->variables.find( n.string() );
        if( it != primitive->variables.end() )
        {
            result.insert( *it );
        }
    }
    return result;
}

void SceneCache::writeObject( const Tamrel::Object *object, double time )
{
    if( !object )
    {
        throw InvalidArgumentException( "SceneCache: null object" );
    }
    const auto lock = lockForWriting( "write the object" );
    WriteNode &n = *m_node;
    if( n.parent == nullptr )
    {
        throw InvalidArgumentException( "SceneCache: the root location cannot hold an object" );
    }
    appendTime( n.objectTimes, time, "object", n );
    try
    {
        if( !n.objectDir )
        {
            n.objectDir = n.dir->subdirectory( g_objectEntry, IndexedIO::CreateIfMissing );
        }
        object->save( n.objectDir, sampleName( n.objectTimes.size() - 1 ) );
    }
    catch( ... )
    {
        n.objectTimes.pop_back();
        throw;
    }
    // A location read back knows its objects' bounds only once they are
    // needed, when they are all read.
    if( n.objectBoundsKnown )
    {
        n.objectBounds.push_back( WriteFile::objectBound( object ) );
    }
    if( n.addLocalTag( Name( g_objectTypeTagPrefix + object->typeName() ) ) )
    {
        ++m_writer->tagsVersion;
    }
}

// Hierarchy

bool SceneCache::hasChild( const Name &name ) const
{
    if( m_location )
    {
        const ReadLocation::Children &c = m_location->children();
        return c.dir && c.dir->hasEntry( name );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->hasChild( name );
}

void SceneCache::childNames( NameList &childNames ) const
{
    if( m_location )
    {
        const ReadLocation::Children &c = m_location->children();
        childNames.insert( childNames.end(), c.names.begin(), c.names.end() );
        return;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    childNames.insert( childNames.end(), m_node->childOrder.begin(), m_node->childOrder.end() );
}

SceneInterfacePtr SceneCache::child( const Name &name, MissingBehaviour missingBehaviour )
{
    if( m_location )
    {
        // Found by the store in a few comparisons, however many children
        // there are.
        const ReadLocation::Children &c = m_location->children();
        if( ConstIndexedIOPtr dir = c.dir ? c.dir->subdirectory( name, IndexedIO::NullIfMissing ) : nullptr )
        {
            return new SceneCache( std::make_shared<const ReadLocation>( m_location, name, std::move( dir ) ) );
        }
        if( missingBehaviour == CreateIfMissing )
        {
            throw IOException( boost::format( "SceneCache: cannot create the child \"%1%\" of \"%2%\": \"%3%\" is "
                                              "open for reading" ) %
                               name.string() % pathString( m_location->path() ) % m_location->file->fileName );
        }
    }
    else
    {
        {
            std::lock_guard<std::mutex> lock( m_writer->mutex );
            auto it = m_node->openChildren.find( name );
            if( it != m_node->openChildren.end() )
            {
                return new SceneCache( m_writer, it->second.get() );
            }
            if( m_node->hasChild( name ) )
            {
                // Complete and written: read back to be written on.
                WriteNode &n = writing( "write a location" );
                return new SceneCache( m_writer, m_writer->revive( n, name ) );
            }
        }
        if( missingBehaviour == CreateIfMissing )
        {
            return createChild( name );
        }
    }
    if( missingBehaviour == ThrowIfMissing )
    {
        Path p;
        path( p );
        throw IOException( boost::format( "SceneCache: child \"%1%\" of \"%2%\" does not exist in \"%3%\"" ) %
                           name.string() % pathString( p ) % fileName() );
    }
    return nullptr;
}

ConstSceneInterfacePtr SceneCache::child( const Name &name, MissingBehaviour missingBehaviour ) const
{
    return const_cast<SceneCache *>( this )->child( name, missingBehaviour );
}

SceneInterfacePtr SceneCache::createChild( const Name &name )
{
    checkName( name, "child" );
    const auto lock = lockForWriting( "create a child" );
    WriteNode &n = *m_node;
    if( n.hasChild( name ) )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: child \"%1%\" of \"%2%\" already exists" ) %
                                        name.string() % pathString( n.path() ) );
    }
    if( !n.childrenDir )
    {
        n.childrenDir = n.dir->subdirectory( g_childrenEntry, IndexedIO::CreateIfMissing );
    }
    auto c = std::make_unique<WriteNode>();
    n.adopt( *c, name );
    c->dir = n.childrenDir->subdirectory( name, IndexedIO::CreateIfMissing );
    WriteNode *result = c.get();
    c->index = n.childOrder.size();
    n.childOrder.push_back( name );
    n.openChildren.emplace( name, std::move( c ) );
    return new SceneCache( m_writer, result );
}

SceneInterfacePtr SceneCache::scene( const Path &path, MissingBehaviour missingBehaviour )
{
    return followPath( this, path, missingBehaviour );
}

ConstSceneInterfacePtr SceneCache::scene( const Path &path, MissingBehaviour missingBehaviour ) const
{
    return const_cast<SceneCache *>( this )->scene( path, missingBehaviour );
}

void SceneCache::hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const
{
    SampledSceneInterface::hash( hashType, time, h );

    // In write mode nothing is final yet; only the identity and the time
    // can tell values apart.
    if( !m_location )
    {
        appendIdentity( h );
        h.append( time );
        return;
    }

    const ReadLocation &l = *m_location;
    switch( hashType )
    {
    case TransformHash:
        if( const Times *t = l.transform().transformTimes )
        {
            appendIdentity( h );
            appendSpan( h, *t, time );
        }
        break;
    case AttributesHash:
    {
        const ReadLocation::Attributes &attributes = l.attributes();
        if( !attributes.list.empty() )
        {
            appendIdentity( h );
            for( const auto &a : attributes.list )
            {
                h.append( a.first );
                appendSpan( h, *a.second, time );
            }
        }
        break;
    }
    case BoundHash:
        if( const Times *t = l.transform().boundTimes )
        {
            appendIdentity( h );
            appendSpan( h, *t, time );
        }
        break;
    case ObjectHash:
        if( const Times *t = l.object().times )
        {
            appendIdentity( h );
            appendSpan( h, *t, time );
        }
        break;
    case ChildNamesHash:
        appendIdentity( h );
        break;
    case HierarchyHash:
        appendIdentity( h );
        h.append( time );
        break;
    }
}

// Samples

namespace
{

std::size_t sizeOf( const Times *t )
{
    return t ? t->size() : 0;
}

} // namespace

std::size_t SceneCache::numBoundSamples() const
{
    if( m_location )
    {
        return sizeOf( m_location->transform().boundTimes );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->boundTimes.size();
}

std::size_t SceneCache::numTransformSamples() const
{
    if( m_location )
    {
        return sizeOf( m_location->transform().transformTimes );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->transformTimes.size();
}

std::size_t SceneCache::numAttributeSamples( const Name &name ) const
{
    if( m_location )
    {
        return sizeOf( m_location->attributes().times( name ) );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    for( const auto &a : m_node->attributes )
    {
        if( a.name == name )
        {
            return a.times.size();
        }
    }
    return 0;
}

std::size_t SceneCache::numObjectSamples() const
{
    if( m_location )
    {
        return sizeOf( m_location->object().times );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->objectTimes.size();
}

double SceneCache::sampleTime( const char *what, const Times *times, std::size_t sampleIndex ) const
{
    const std::size_t n = sizeOf( times );
    if( sampleIndex >= n )
    {
        throwSampleIndex( what, sampleIndex, n );
    }
    return ( *times )[sampleIndex];
}

double SceneCache::boundSampleTime( std::size_t sampleIndex ) const
{
    if( m_location )
    {
        return sampleTime( "bound", m_location->transform().boundTimes, sampleIndex );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return sampleTime( "bound", &m_node->boundTimes, sampleIndex );
}

double SceneCache::transformSampleTime( std::size_t sampleIndex ) const
{
    if( m_location )
    {
        return sampleTime( "transform", m_location->transform().transformTimes, sampleIndex );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return sampleTime( "transform", &m_node->transformTimes, sampleIndex );
}

double SceneCache::attributeSampleTime( const Name &name, std::size_t sampleIndex ) const
{
    if( m_location )
    {
        return sampleTime( "attribute", m_location->attributes().times( name ), sampleIndex );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    const Times *t = nullptr;
    for( const auto &a : m_node->attributes )
    {
        if( a.name == name )
        {
            t = &a.times;
        }
    }
    return sampleTime( "attribute", t, sampleIndex );
}

double SceneCache::objectSampleTime( std::size_t sampleIndex ) const
{
    if( m_location )
    {
        return sampleTime( "object", m_location->object().times, sampleIndex );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return sampleTime( "object", &m_node->objectTimes, sampleIndex );
}

// Scene-cache specific

float SceneCache::frameRate() const
{
    if( m_location )
    {
        return m_location->file->frameRate;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_writer->frameRate;
}

void SceneCache::setFrameRate( float framesPerSecond )
{
    if( !( framesPerSecond > 0.0f ) )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: invalid frame rate %1%" ) % framesPerSecond );
    }
    const auto lock = lockForWriting( "set the frame rate" );
    m_writer->frameRate = framesPerSecond;
}

Tamrel::ConstIndexedIOPtr SceneCache::indexedIO() const
{
    return m_location ? m_location->file->top : nullptr;
}

void SceneCache::close()
{
    const auto lock = lockForWriting( "close" );
    m_writer->write();
}

namespace
{

// The two flags together say which modes the format supports. The constructor takes one of them at
// a time and refuses the combination.
const SceneInterface::FileFormatDescription<SceneCache> g_sceneCacheDescription( ".scc",
                                                                                 IndexedIO::Read | IndexedIO::Write );

} // namespace

} // namespace TamrelScene
