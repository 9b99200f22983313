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
const std::string g_objectTypeTagPrefix = "ObjectType:";

const float g_defaultFrameRate = 24.0f;

std::string pathString( const Path &path )
{
    return PathMatcher::pathToString( path );
}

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
}

// Appends a sample time, refusing times that do not increase, so that every
// quantity's times stay sorted and unique.
void appendTime( Times &times, double time, const char *what, const Path &path )
{
    if( !times.empty() && !( time > times.back() ) )
    {
        throw InvalidArgumentException(
            boost::format( "SceneCache: %1% sample at time %2% of \"%3%\" is not after the previous one (%4%); "
                           "samples must be written in increasing time order" ) %
            what % time % pathString( path ) % times.back() );
    }
    times.push_back( time );
}

Imath::M44d matrixAt( const double *values )
{
    Imath::M44d m;
    std::copy( values, values + 16, &m.x[0][0] );
    return m;
}

Imath::Box3d boxAt( const double *values )
{
    return Imath::Box3d( Imath::V3d( values[0], values[1], values[2] ), Imath::V3d( values[3], values[4], values[5] ) );
}

Imath::M44d transformAt( const Times &times, const std::vector<double> &values, double time )
{
    if( times.empty() )
    {
        return Imath::M44d();
    }
    const SceneCacheSampling::Span span = SceneCacheSampling::span( times, time );
    const Imath::M44d a = matrixAt( values.data() + 16 * span.first );
    if( span.x == 0.0 )
    {
        return a;
    }
    return SceneCacheSampling::blendTransforms( a, matrixAt( values.data() + 16 * span.second ), span.x );
}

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
    ObjectPtr a = Object::load( dir, InternedString( static_cast<long>( span.first ) ) );
    if( span.x == 0.0 )
    {
        return a;
    }
    ObjectPtr b = Object::load( dir, InternedString( static_cast<long>( span.second ) ) );
    ObjectPtr blended = Interpolation::linear( a.get(), b.get(), span.x );
    return blended ? ConstObjectPtr( blended ) : ConstObjectPtr( a );
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// Reading
//////////////////////////////////////////////////////////////////////////

/// What every location of a file opened for reading shares: the store, the
/// table of sample times, and the locations loaded so far (each loaded once,
/// so that the many `scene` lookups of a long read stay cheap).
struct SceneCache::ReadFile
{
    std::string fileName;
    ConstIndexedIOPtr top;
    std::vector<Times> times;
    float frameRate = g_defaultFrameRate;

    // The locations some object of this file uses, by path: a location
    // asked for again while one of its objects lives shares that data, and
    // one that no object uses any more is forgotten, so that a walk of a
    // large file holds the locations it is on, not every one it passed.
    // Every object holds its file as well as its location, and lets the
    // location go first, so the file outlives every location.
    std::mutex mutex;
    std::map<Path, std::weak_ptr<const ReadLocation>> locations;

    // Deletes `l` and its entry, unless another object of the same path
    // took its place meanwhile.
    void forget( const ReadLocation *l );

    [[noreturn]] void corrupt( const Path &path, const std::string &what ) const
    {
        throw IOException( boost::format( "SceneCache: \"%1%\" is not a valid scene cache: %2% at location \"%3%\"" ) %
                           fileName % what % pathString( path ) );
    }

    // The entry `name` of `dir`, checked to be of `type` (`Invalid` for a
    // directory); null when it is missing and `required` is false.
    bool checkEntry( const IndexedIO *dir, const InternedString &name, IndexedIO::DataType type, bool required,
                     const Path &path, IndexedIO::Entry *result = nullptr ) const
    {
        if( !dir->hasEntry( name ) )
        {
            if( required )
            {
                corrupt( path, "missing entry \"" + name.string() + "\"" );
            }
            return false;
        }
        const IndexedIO::Entry e = dir->entry( name );
        const bool isDirectory = e.entryType() == IndexedIO::Directory;
        if( ( type == IndexedIO::Invalid ) != isDirectory || ( !isDirectory && e.dataType() != type ) )
        {
            corrupt( path, "entry \"" + name.string() + "\" has the wrong type" );
        }
        if( result )
        {
            *result = e;
        }
        return true;
    }

    const Times *readTimes( const IndexedIO *dir, const Path &path ) const
    {
        checkEntry( dir, g_sampleTimesEntry, IndexedIO::UInt64, true, path );
        std::uint64_t index = 0;
        dir->read( g_sampleTimesEntry, index );
        if( index >= times.size() )
        {
            corrupt( path, "sample times index " + std::to_string( index ) + " out of range" );
        }
        return &times[index];
    }

    void readNames( const IndexedIO *dir, const InternedString &name, NameList &names, const Path &path ) const
    {
        IndexedIO::Entry e;
        if( checkEntry( dir, name, IndexedIO::InternedStringArray, false, path, &e ) )
        {
            names.resize( e.arrayLength() );
            if( !names.empty() )
            {
                dir->read( name, names.data(), names.size() );
            }
        }
    }

    const Times *readValues( const IndexedIO *parent, const InternedString &name, std::size_t valuesPerSample,
                             std::vector<double> &values, const Path &path ) const
    {
        if( !checkEntry( parent, name, IndexedIO::Invalid, false, path ) )
        {
            return nullptr;
        }
        ConstIndexedIOPtr dir = parent->subdirectory( name );
        const Times *t = readTimes( dir.get(), path );
        IndexedIO::Entry e;
        checkEntry( dir.get(), g_valuesEntry, IndexedIO::DoubleArray, true, path, &e );
        if( e.arrayLength() != t->size() * valuesPerSample )
        {
            corrupt( path, "\"" + name.string() + "\" holds " + std::to_string( e.arrayLength() ) + " values for " +
                               std::to_string( t->size() ) + " samples" );
        }
        values.resize( e.arrayLength() );
        if( !values.empty() )
        {
            dir->read( g_valuesEntry, values.data(), values.size() );
        }
        return t;
    }

    // Checks that a directory of object samples holds one per sample time.
    void checkSamples( const IndexedIO *dir, const Times &t, const Path &path ) const
    {
        for( std::size_t i = 0; i < t.size(); ++i )
        {
            checkEntry( dir, InternedString( static_cast<long>( i ) ), IndexedIO::Invalid, true, path );
        }
    }

    std::shared_ptr<const ReadLocation> location( const Path &path, ConstIndexedIOPtr dir );
};

/// One location of a file opened for reading, loaded once and never changed,
/// so that any number of threads may use it.
struct SceneCache::ReadLocation
{
    Path path;
    ConstIndexedIOPtr dir;
    ConstIndexedIOPtr childrenDir;
    NameList childNames;

    const Times *transformTimes = nullptr;
    std::vector<double> transforms;
    const Times *boundTimes = nullptr;
    std::vector<double> bounds;

    ConstIndexedIOPtr objectDir;
    const Times *objectTimes = nullptr;

    ConstIndexedIOPtr attributesDir;
    std::vector<std::pair<Name, const Times *>> attributes;

    NameList localTags;
    NameList descendantTags;
    NameList ancestorTags;

    ConstIndexedIOPtr setsDir;
    NameList setNames;
    NameList descendantSetNames;

    const Times *attributeTimes( const Name &name ) const
    {
        for( const auto &a : attributes )
        {
            if( a.first == name )
            {
                return a.second;
            }
        }
        return nullptr;
    }
};

std::shared_ptr<const SceneCache::ReadLocation> SceneCache::ReadFile::location( const Path &path,
                                                                                ConstIndexedIOPtr dir )
{
    {
        std::lock_guard<std::mutex> lock( mutex );
        auto it = locations.find( path );
        if( it != locations.end() )
        {
            if( std::shared_ptr<const ReadLocation> l = it->second.lock() )
            {
                return l;
            }
        }
    }

    auto l = std::make_unique<ReadLocation>();
    l->path = path;
    l->dir = dir;

    if( checkEntry( dir.get(), g_childrenEntry, IndexedIO::Invalid, false, path ) )
    {
        l->childrenDir = dir->subdirectory( g_childrenEntry );
        l->childrenDir->entryIds( l->childNames );
        NameList directories;
        l->childrenDir->entryIds( directories, IndexedIO::Directory );
        if( directories.size() != l->childNames.size() )
        {
            corrupt( path, "\"children\" holds entries that are not locations" );
        }
    }

    l->transformTimes = readValues( dir.get(), g_transformEntry, 16, l->transforms, path );
    l->boundTimes = readValues( dir.get(), g_boundEntry, 6, l->bounds, path );

    if( checkEntry( dir.get(), g_objectEntry, IndexedIO::Invalid, false, path ) )
    {
        l->objectDir = dir->subdirectory( g_objectEntry );
        l->objectTimes = readTimes( l->objectDir.get(), path );
        checkSamples( l->objectDir.get(), *l->objectTimes, path );
    }

    if( checkEntry( dir.get(), g_attributesEntry, IndexedIO::Invalid, false, path ) )
    {
        l->attributesDir = dir->subdirectory( g_attributesEntry );
        NameList names;
        l->attributesDir->entryIds( names );
        for( const Name &n : names )
        {
            checkEntry( l->attributesDir.get(), n, IndexedIO::Invalid, true, path );
            ConstIndexedIOPtr a = l->attributesDir->subdirectory( n );
            const Times *t = readTimes( a.get(), path );
            checkSamples( a.get(), *t, path );
            l->attributes.emplace_back( n, t );
        }
    }

    if( checkEntry( dir.get(), g_tagsEntry, IndexedIO::Invalid, false, path ) )
    {
        ConstIndexedIOPtr tags = dir->subdirectory( g_tagsEntry );
        readNames( tags.get(), g_localTagsEntry, l->localTags, path );
        readNames( tags.get(), g_descendantTagsEntry, l->descendantTags, path );
        readNames( tags.get(), g_ancestorTagsEntry, l->ancestorTags, path );
    }

    if( checkEntry( dir.get(), g_setsEntry, IndexedIO::Invalid, false, path ) )
    {
        l->setsDir = dir->subdirectory( g_setsEntry );
        l->setsDir->entryIds( l->setNames );
    }
    readNames( dir.get(), g_descendantSetNamesEntry, l->descendantSetNames, path );

    // Made before the lock is taken, so that a location loaded twice goes
    // (and takes the lock to forget itself) after it is released.
    std::shared_ptr<const ReadLocation> result( l.release(), [this]( const ReadLocation *r ) { forget( r ); } );
    std::lock_guard<std::mutex> lock( mutex );
    std::weak_ptr<const ReadLocation> &entry = locations[path];
    // Another thread may have loaded it meanwhile; keep the first.
    if( std::shared_ptr<const ReadLocation> first = entry.lock() )
    {
        return first;
    }
    entry = result;
    return result;
}

void SceneCache::ReadFile::forget( const ReadLocation *l )
{
    {
        std::lock_guard<std::mutex> lock( mutex );
        auto it = locations.find( l->path );
        if( it != locations.end() && it->second.expired() )
        {
            locations.erase( it );
        }
    }
    delete l;
}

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
    WriteNode *parent = nullptr;
    Path path;
    IndexedIOPtr dir;
    IndexedIOPtr childrenDir;
    // Every child, in the order made; those not complete, by name.
    NameList childOrder;
    std::unordered_map<Name, std::unique_ptr<WriteNode>> openChildren;
    // The location objects using this location.
    std::size_t handles = 0;
    // Read back from the store after it was complete.
    bool revived = false;

    Times transformTimes;
    std::vector<double> transforms;
    Times boundTimes;
    std::vector<double> bounds;

    IndexedIOPtr objectDir;
    Times objectTimes;
    // The bound of each object sample; empty for objects without one. Not
    // known yet for a location read back, until they are needed.
    std::vector<Imath::Box3d> objectBounds;
    bool objectBoundsKnown = true;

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
    std::vector<Imath::Box3d> childBounds;
    Imath::Box3d constantChildBound;
    NameList varyingBoundChildren;
    bool anyChildComplete = false;
    // Local tags written after a descendant was complete, whose ancestor
    // tags must then be brought up to date.
    bool lateTags = false;

    bool hasChild( const Name &n ) const
    {
        if( openChildren.count( n ) )
        {
            return true;
        }
        return childrenDir ? childrenDir->hasEntry( n ) : contains( childOrder, n );
    }

    void addLocalTag( const Name &tag )
    {
        if( !contains( localTags, tag ) )
        {
            localTags.push_back( tag );
            lateTags = lateTags || anyChildComplete;
        }
    }
};

namespace
{

// The samples a location's bound in its parent comes from.
struct BoundSource
{
    const Times *boundTimes;
    const std::vector<double> *bounds;
    const Times *transformTimes;
    const std::vector<double> *transforms;

    // The bound at `time` as the parent sees it: through the transform.
    Imath::Box3d at( double time ) const
    {
        const Imath::Box3d b = boundAt( *boundTimes, *bounds, time );
        if( b.isEmpty() )
        {
            return b;
        }
        return Imath::transform( b, transformAt( *transformTimes, *transforms, time ) );
    }

    bool constant() const { return boundTimes->size() <= 1 && transformTimes->size() <= 1; }

    // The times at which it may change.
    Times times() const
    {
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
        if( closed || !top )
        {
            return;
        }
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
                        ( boost::format( "at location \"%1%\": %2%" ) % pathString( node->path ) % e.what() ).str();
                }
            }
            parent->openChildren.erase( node->name );
            node = parent;
        }
    }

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
            for( const auto &t : timeTable )
            {
                timesDir->write( InternedString( static_cast<long>( t.second ) ), t.first.data(), t.first.size() );
            }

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
            releaseDirectories( root );
            top.reset();
            throw;
        }
        // The store is done with; release it so that its file is closed.
        releaseDirectories( root );
        top.reset();
    }

    // Writes the locations still open, children first; those objects still
    // use stay in memory, written.
    void finishOpen( WriteNode &node )
    {
        for( const Name &n : node.childOrder )
        {
            auto it = node.openChildren.find( n );
            if( it != node.openChildren.end() )
            {
                finishOpen( *it->second );
                fold( *it->second );
            }
        }
        finish( node );
    }

    static void releaseDirectories( WriteNode &node )
    {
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
            releaseDirectories( *c.second );
        }
    }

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
        finish( node );
        fold( node );
        releaseDirectories( node );
    }

    // What the parent keeps of a complete child.
    void fold( WriteNode &node )
    {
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
        if( parent.childContributions.size() <= node.index )
        {
            parent.childContributions.resize( node.index + 1, 0 );
        }
        parent.childContributions[node.index] = contributionNumber( names );
        parent.anyChildComplete = true;
        if( parent.boundTimes.empty() && !node.boundTimes.empty() )
        {
            foldBound( parent, node.name, { &node.boundTimes, &node.bounds, &node.transformTimes, &node.transforms } );
        }
    }

    // Adds a child's bound, as `parent` sees it, to the children's bounds.
    void foldBound( WriteNode &parent, const Name &child, const BoundSource &source )
    {
        addChildBoundTimes( parent, source.times() );
        for( std::size_t i = 0; i < parent.childBoundTimes.size(); ++i )
        {
            parent.childBounds[i].extendBy( source.at( parent.childBoundTimes[i] ) );
        }
        if( source.constant() )
        {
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
        std::set_difference( times.begin(), times.end(), parent.childBoundTimes.begin(), parent.childBoundTimes.end(),
                             std::back_inserter( added ) );
        if( added.empty() )
        {
            return;
        }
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
        return *timesByIndex.at( index );
    }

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
                ObjectPtr o = Object::load( node.objectDir, InternedString( static_cast<long>( i ) ) );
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

    // The tags of the node's ancestors: their local tags, from the root
    // down.
    static NameList ancestorTagsOf( const WriteNode &node )
    {
        std::vector<const WriteNode *> chain;
        for( const WriteNode *n = node.parent; n; n = n->parent )
        {
            chain.push_back( n );
        }
        NameList result;
        for( auto it = chain.rbegin(); it != chain.rend(); ++it )
        {
            for( const Name &t : ( *it )->localTags )
            {
                appendUnique( result, t );
            }
        }
        return result;
    }

    // Writes the tags of a location; a location written before has its
    // old ones replaced.
    static void writeTags( IndexedIO *dir, const NameList &local, const NameList &descendant, const NameList &ancestor,
                           bool replace )
    {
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
    // `ancestors`, where they differ.
    static void updateAncestorTags( IndexedIO *childrenDir, const NameList &ancestors )
    {
        NameList names;
        childrenDir->entryIds( names, IndexedIO::Directory );
        for( const Name &n : names )
        {
            IndexedIOPtr dir = childrenDir->subdirectory( n );
            NameList local, descendant, ancestor;
            if( ConstIndexedIOPtr tags = dir->subdirectory( g_tagsEntry, IndexedIO::NullIfMissing ) )
            {
                readNames( tags.get(), g_localTagsEntry, local );
                readNames( tags.get(), g_descendantTagsEntry, descendant );
                readNames( tags.get(), g_ancestorTagsEntry, ancestor );
            }
            if( ancestor != ancestors )
            {
                writeTags( dir.get(), local, descendant, ancestors, true );
            }
            if( IndexedIOPtr children = dir->subdirectory( g_childrenEntry, IndexedIO::NullIfMissing ) )
            {
                NameList below = ancestors;
                for( const Name &t : local )
                {
                    appendUnique( below, t );
                }
                updateAncestorTags( children.get(), below );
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
        n.name = name;
        n.parent = &parent;
        n.path = parent.path;
        n.path.push_back( name );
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
        const Path &root = rootPath;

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
                    file->corrupt( root, "unexpected sample times entry \"" + id.string() + "\"" );
                }
                seen[index] = true;
                IndexedIO::Entry e;
                file->checkEntry( timesDir.get(), id, IndexedIO::DoubleArray, true, root, &e );
                Times &t = file->times[index];
                t.resize( e.arrayLength() );
                if( !t.empty() )
                {
                    timesDir->read( id, t.data(), t.size() );
                }
                for( std::size_t i = 1; i < t.size(); ++i )
                {
                    if( !( t[i] > t[i - 1] ) )
                    {
                        file->corrupt( root, "sample times \"" + id.string() + "\" are not increasing" );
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
        m_location = file->location( root, file->top->subdirectory( g_rootEntry ) );
        m_reader = std::move( file );
    }
    else if( mode == IndexedIO::Write )
    {
        auto file = std::make_shared<WriteFile>();
        file->fileName = fileName;
        file->top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
        file->root.name = g_rootName;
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

SceneCache::SceneCache( std::shared_ptr<ReadFile> file, std::shared_ptr<const ReadLocation> location )
    : m_reader( std::move( file ) ), m_location( std::move( location ) )
{
}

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
        std::lock_guard<std::mutex> lock( m_writer->mutex );
        m_writer->release( m_node );
    }
}

const SceneCache::ReadLocation &SceneCache::reading( const char *what ) const
{
    if( !m_reader )
    {
        throw IOException( boost::format( "SceneCache: cannot %1% of \"%2%\": \"%3%\" is open for writing" ) % what %
                           pathString( m_node->path ) % m_writer->fileName );
    }
    return *m_location;
}

SceneCache::WriteNode &SceneCache::writing( const char *what ) const
{
    if( !m_writer )
    {
        throw IOException( boost::format( "SceneCache: cannot %1% of \"%2%\": \"%3%\" is open for reading" ) % what %
                           pathString( m_location->path ) % m_reader->fileName );
    }
    if( m_writer->closed )
    {
        throw IOException( boost::format( "SceneCache: cannot %1% of \"%2%\": \"%3%\" is already closed" ) % what %
                           pathString( m_node->path ) % m_writer->fileName );
    }
    return *m_node;
}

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
    return m_reader ? m_reader->fileName : m_writer->fileName;
}

SceneCache::Name SceneCache::name() const
{
    const Path &p = m_reader ? m_location->path : m_node->path;
    return p.empty() ? g_rootName : p.back();
}

void SceneCache::path( Path &p ) const
{
    p = m_reader ? m_location->path : m_node->path;
}

// Bound and transform

bool SceneCache::hasBound() const
{
    return numBoundSamples() > 0;
}

Imath::Box3d SceneCache::readBound( double time ) const
{
    const ReadLocation &l = reading( "read the bound" );
    return l.boundTimes ? boundAt( *l.boundTimes, l.bounds, time ) : Imath::Box3d();
}

void SceneCache::writeBound( const Imath::Box3d &bound, double time )
{
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write the bound" );
    appendTime( n.boundTimes, time, "bound", n.path );
    n.bounds.insert( n.bounds.end(), { bound.min.x, bound.min.y, bound.min.z, bound.max.x, bound.max.y, bound.max.z } );
}

Tamrel::DataPtr SceneCache::readTransform( double time ) const
{
    return new M44dData( readTransformAsMatrix( time ) );
}

Imath::M44d SceneCache::readTransformAsMatrix( double time ) const
{
    const ReadLocation &l = reading( "read the transform" );
    return l.transformTimes ? transformAt( *l.transformTimes, l.transforms, time ) : Imath::M44d();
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
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write the transform" );
    if( n.parent == nullptr )
    {
        throw InvalidArgumentException( "SceneCache: the root location has no transform" );
    }
    appendTime( n.transformTimes, time, "transform", n.path );
    n.transforms.insert( n.transforms.end(), &m.x[0][0], &m.x[0][0] + 16 );
}

// Attributes

bool SceneCache::hasAttribute( const Name &name ) const
{
    if( m_reader )
    {
        return m_location->attributeTimes( name ) != nullptr;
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
    if( m_reader )
    {
        for( const auto &a : m_location->attributes )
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
    const Times *times = l.attributeTimes( name );
    if( !times || times->empty() )
    {
        return nullptr;
    }
    return sampledObjectAt( l.attributesDir->subdirectory( name ).get(), *times, time );
}

void SceneCache::writeAttribute( const Name &name, const Tamrel::Object *attribute, double time )
{
    checkName( name, "attribute" );
    if( !attribute )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: null value for the attribute \"%1%\"" ) %
                                        name.string() );
    }
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write an attribute" );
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
    appendTime( a->times, time, "attribute", n.path );
    try
    {
        attribute->save( a->dir, InternedString( static_cast<long>( a->times.size() - 1 ) ) );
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
    const ReadLocation &l = reading( "read tags" );
    return ( ( filter & LocalTag ) && contains( l.localTags, name ) ) ||
           ( ( filter & DescendantTag ) && contains( l.descendantTags, name ) ) ||
           ( ( filter & AncestorTag ) && contains( l.ancestorTags, name ) );
}

void SceneCache::readTags( NameList &tags, int filter ) const
{
    const ReadLocation &l = reading( "read tags" );
    tags.clear();
    if( filter & LocalTag )
    {
        tags = l.localTags;
    }
    if( filter & DescendantTag )
    {
        for( const Name &t : l.descendantTags )
        {
            appendUnique( tags, t );
        }
    }
    if( filter & AncestorTag )
    {
        for( const Name &t : l.ancestorTags )
        {
            appendUnique( tags, t );
        }
    }
}

void SceneCache::writeTags( const NameList &tags )
{
    for( const Name &t : tags )
    {
        checkName( t, "tag" );
    }
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write tags" );
    for( const Name &t : tags )
    {
        n.addLocalTag( t );
    }
}

void SceneCache::writeDescendantTags( const NameList &tags )
{
    for( const Name &t : tags )
    {
        checkName( t, "tag" );
    }
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write tags" );
    for( const Name &t : tags )
    {
        appendUnique( n.extraDescendantTags, t );
    }
}

SceneCache::NameList SceneCache::setNames( bool includeDescendantSets ) const
{
    const ReadLocation &l = reading( "read set names" );
    NameList result = l.setNames;
    if( includeDescendantSets )
    {
        for( const Name &s : l.descendantSetNames )
        {
            appendUnique( result, s );
        }
    }
    return result;
}

Tamrel::PathMatcher SceneCache::readSet( const Name &name, bool includeDescendantSets,
                                         const Tamrel::Canceller *canceller ) const
{
    const ReadLocation &l = reading( "read a set" );
    PathMatcher result;
    if( contains( l.setNames, name ) )
    {
        ConstIndexedIOPtr setDir = l.setsDir->subdirectory( name );
        std::vector<std::uint64_t> lengths;
        NameList names;
        IndexedIO::Entry e;
        if( m_reader->checkEntry( setDir.get(), g_lengthsEntry, IndexedIO::UInt64Array, false, l.path, &e ) )
        {
            setDir->readArray( g_lengthsEntry, lengths );
        }
        m_reader->readNames( setDir.get(), g_namesEntry, names, l.path );
        std::size_t offset = 0;
        for( std::uint64_t length : lengths )
        {
            if( length > names.size() - offset )
            {
                m_reader->corrupt( l.path, "set \"" + name.string() + "\" has inconsistent path lengths" );
            }
            result.addPath( Path( names.begin() + offset, names.begin() + offset + length ) );
            offset += length;
        }
        if( offset != names.size() )
        {
            m_reader->corrupt( l.path, "set \"" + name.string() + "\" has inconsistent path lengths" );
        }
    }
    if( includeDescendantSets && contains( l.descendantSetNames, name ) )
    {
        for( const Name &c : l.childNames )
        {
            Canceller::check( canceller );
            ConstSceneInterfacePtr childScene = child( c );
            const PathMatcher childSet = childScene->readSet( name, true, canceller );
            if( !childSet.isEmpty() )
            {
                result.addPaths( childSet, Path( 1, c ) );
            }
        }
    }
    return result;
}

void SceneCache::writeSet( const Name &name, const Tamrel::PathMatcher &set )
{
    checkName( name, "set" );
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write a set" );
    n.sets[name] = set;
}

void SceneCache::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    SampledSceneInterface::hashSet( setName, h );
    h.append( fileName() );
    Path p;
    path( p );
    for( const Name &n : p )
    {
        h.append( n );
    }
    h.append( static_cast<std::uint64_t>( p.size() ) );
}

// Object

bool SceneCache::hasObject() const
{
    return numObjectSamples() > 0;
}

Tamrel::ConstObjectPtr SceneCache::readObject( double time, const Tamrel::Canceller *canceller ) const
{
    const ReadLocation &l = reading( "read the object" );
    Canceller::check( canceller );
    if( !l.objectTimes || l.objectTimes->empty() )
    {
        return nullptr;
    }
    return sampledObjectAt( l.objectDir.get(), *l.objectTimes, time );
}

PrimitiveVariableMap SceneCache::readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames,
                                                               double time ) const
{
    PrimitiveVariableMap result;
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
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "write the object" );
    if( n.parent == nullptr )
    {
        throw InvalidArgumentException( "SceneCache: the root location cannot hold an object" );
    }
    appendTime( n.objectTimes, time, "object", n.path );
    try
    {
        if( !n.objectDir )
        {
            n.objectDir = n.dir->subdirectory( g_objectEntry, IndexedIO::CreateIfMissing );
        }
        object->save( n.objectDir, InternedString( static_cast<long>( n.objectTimes.size() - 1 ) ) );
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
    n.addLocalTag( Name( g_objectTypeTagPrefix + object->typeName() ) );
}

// Hierarchy

bool SceneCache::hasChild( const Name &name ) const
{
    if( m_reader )
    {
        return contains( m_location->childNames, name );
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->hasChild( name );
}

void SceneCache::childNames( NameList &childNames ) const
{
    if( m_reader )
    {
        childNames.insert( childNames.end(), m_location->childNames.begin(), m_location->childNames.end() );
        return;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    childNames.insert( childNames.end(), m_node->childOrder.begin(), m_node->childOrder.end() );
}

SceneInterfacePtr SceneCache::child( const Name &name, MissingBehaviour missingBehaviour )
{
    if( m_reader )
    {
        if( contains( m_location->childNames, name ) )
        {
            Path p = m_location->path;
            p.push_back( name );
            return new SceneCache( m_reader, m_reader->location( p, m_location->childrenDir->subdirectory( name ) ) );
        }
        if( missingBehaviour == CreateIfMissing )
        {
            throw IOException( boost::format( "SceneCache: cannot create the child \"%1%\" of \"%2%\": \"%3%\" is "
                                              "open for reading" ) %
                               name.string() % pathString( m_location->path ) % m_reader->fileName );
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
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    WriteNode &n = writing( "create a child" );
    if( n.hasChild( name ) )
    {
        throw InvalidArgumentException( boost::format( "SceneCache: child \"%1%\" of \"%2%\" already exists" ) %
                                        name.string() % pathString( n.path ) );
    }
    if( !n.childrenDir )
    {
        n.childrenDir = n.dir->subdirectory( g_childrenEntry, IndexedIO::CreateIfMissing );
    }
    auto c = std::make_unique<WriteNode>();
    c->name = name;
    c->parent = &n;
    c->path = n.path;
    c->path.push_back( name );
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

    Path p;
    path( p );
    auto appendIdentity = [&]()
    {
        h.append( fileName() );
        for( const Name &n : p )
        {
            h.append( n );
        }
        h.append( static_cast<std::uint64_t>( p.size() ) );
    };

    // In write mode nothing is final yet; only the identity and the time
    // can tell values apart.
    if( !m_reader )
    {
        appendIdentity();
        h.append( time );
        return;
    }

    const ReadLocation &l = *m_location;
    switch( hashType )
    {
    case TransformHash:
        if( l.transformTimes )
        {
            appendIdentity();
            appendSpan( h, *l.transformTimes, time );
        }
        break;
    case AttributesHash:
        if( !l.attributes.empty() )
        {
            appendIdentity();
            for( const auto &a : l.attributes )
            {
                h.append( a.first );
                appendSpan( h, *a.second, time );
            }
        }
        break;
    case BoundHash:
        if( l.boundTimes )
        {
            appendIdentity();
            appendSpan( h, *l.boundTimes, time );
        }
        break;
    case ObjectHash:
        if( l.objectTimes )
        {
            appendIdentity();
            appendSpan( h, *l.objectTimes, time );
        }
        break;
    case ChildNamesHash:
        appendIdentity();
        break;
    case HierarchyHash:
        appendIdentity();
        h.append( time );
        break;
    }
}

// Samples

std::size_t SceneCache::numBoundSamples() const
{
    if( m_reader )
    {
        return m_location->boundTimes ? m_location->boundTimes->size() : 0;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->boundTimes.size();
}

std::size_t SceneCache::numTransformSamples() const
{
    if( m_reader )
    {
        return m_location->transformTimes ? m_location->transformTimes->size() : 0;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->transformTimes.size();
}

std::size_t SceneCache::numAttributeSamples( const Name &name ) const
{
    if( m_reader )
    {
        const Times *t = m_location->attributeTimes( name );
        return t ? t->size() : 0;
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
    if( m_reader )
    {
        return m_location->objectTimes ? m_location->objectTimes->size() : 0;
    }
    std::lock_guard<std::mutex> lock( m_writer->mutex );
    return m_node->objectTimes.size();
}

double SceneCache::boundSampleTime( std::size_t sampleIndex ) const
{
    std::unique_lock<std::mutex> lock;
    if( m_writer )
    {
        lock = std::unique_lock<std::mutex>( m_writer->mutex );
    }
    const Times *t = m_reader ? m_location->boundTimes : &m_node->boundTimes;
    const std::size_t n = t ? t->size() : 0;
    if( sampleIndex >= n )
    {
        throwSampleIndex( "bound", sampleIndex, n );
    }
    return ( *t )[sampleIndex];
}

double SceneCache::transformSampleTime( std::size_t sampleIndex ) const
{
    std::unique_lock<std::mutex> lock;
    if( m_writer )
    {
        lock = std::unique_lock<std::mutex>( m_writer->mutex );
    }
    const Times *t = m_reader ? m_location->transformTimes : &m_node->transformTimes;
    const std::size_t n = t ? t->size() : 0;
    if( sampleIndex >= n )
    {
        throwSampleIndex( "transform", sampleIndex, n );
    }
    return ( *t )[sampleIndex];
}

double SceneCache::attributeSampleTime( const Name &name, std::size_t sampleIndex ) const
{
    std::unique_lock<std::mutex> lock;
    const Times *t = nullptr;
    if( m_reader )
    {
        t = m_location->attributeTimes( name );
    }
    else
    {
        lock = std::unique_lock<std::mutex>( m_writer->mutex );
        for( const auto &a : m_node->attributes )
        {
            if( a.name == name )
            {
                t = &a.times;
            }
        }
    }
    const std::size_t n = t ? t->size() : 0;
    if( sampleIndex >= n )
    {
        throwSampleIndex( "attribute", sampleIndex, n );
    }
    return ( *t )[sampleIndex];
}

double SceneCache::objectSampleTime( std::size_t sampleIndex ) const
{
    std::unique_lock<std::mutex> lock;
    if( m_writer )
    {
        lock = std::unique_lock<std::mutex>( m_writer->mutex );
    }
    const Times *t = m_reader ? m_location->objectTimes : &m_node->objectTimes;
    const std::size_t n = t ? t->size() : 0;
    if( sampleIndex >= n )
    {
        throwSampleIndex( "object", sampleIndex, n );
    }
    return ( *t )[sampleIndex];
}

// Scene-cache specific

float SceneCache::frameRate() const
{
    if( m_reader )
    {
        return m_reader->frameRate;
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
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    writing( "set the frame rate" );
    m_writer->frameRate = framesPerSecond;
}

Tamrel::ConstIndexedIOPtr SceneCache::indexedIO() const
{
    return m_reader ? m_reader->top : nullptr;
}

void SceneCache::close()
{
    std::lock_guard<std::mutex> lock( m_writer ? m_writer->mutex : m_reader->mutex );
    writing( "close" );
    m_writer->write();
}

namespace
{

const SceneInterface::FileFormatDescription<SceneCache> g_sceneCacheDescription( ".scc",
                                                                                 IndexedIO::Read | IndexedIO::Write );

} // namespace

} // namespace TamrelScene
