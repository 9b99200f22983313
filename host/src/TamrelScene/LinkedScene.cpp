/*
 * Presents a scene in which a location can stand for a location of another file, so that readers
 * see one hierarchy. At a plain location m_main answers. At one that holds a link, m_linked
 * supplies the bound, object, children and further attributes, while m_main keeps the transform.
 * Inside a link m_main is still the linking location, and m_linked answers. Read-only scenes
 * follow their link on construction, and child() hands the link's state down; writes go through
 * writable() to m_main. Two thread-local records, of links followed and files being opened, stop
 * links that lead back to themselves.
 */
#include "TamrelScene/LinkedScene.h"

#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Exception.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Tamrel;

namespace TamrelScene
{

TAMREL_DEFINE_RUNTIMETYPED( LinkedScene, LinkedSceneTypeId )

const LinkedScene::Name LinkedScene::fileNameLinkAttribute( "sceneInterface:link.fileName" );
const LinkedScene::Name LinkedScene::rootLinkAttribute( "sceneInterface:link.root" );
const LinkedScene::Name LinkedScene::timeLinkAttribute( "sceneInterface:link.time" );
// Not stored under this name: writeAttribute takes its CompoundData apart into the three
// attributes above, and readAttribute puts one together again.
const LinkedScene::Name LinkedScene::linkAttribute( "sceneInterface:link" );

// One link followed on the way to a location: where it is, and the links
// above it.
struct LinkedScene::LinkChain
{
    // The file and path of the location that holds the link, not of the one it points to.
    std::string fileName;
    Path path;
    // Shared and const, so that many scenes can end in the same upper part of a chain.
    std::shared_ptr<const LinkChain> above;
    // 1 for the first link followed, and one more for each link below it.
    int depth;
};

namespace
{

using Name = SceneInterface::Name;
using NameList = SceneInterface::NameList;
using Path = SceneInterface::Path;

// Keys of the CompoundData that stands for a link in linkAttribute.
const InternedString g_fileNameMember( "fileName" );
const InternedString g_rootMember( "root" );
const InternedString g_timeMember( "time" );

// Links are followed as locations are visited. A link to a location above
// itself (in its own file, or through other files) would make that endless,
// and is refused; so is nesting deeper than this, which bounds the links
// that evade that test (a file named in two ways).
const int g_maxLinkDepth = 64;
// The links followed to reach the locations being made on this thread.
thread_local std::shared_ptr<const LinkedScene::LinkChain> g_linkChain;

// Sets the chain that scenes constructed on this thread pick up, and puts the former one back at
// the end of the scope, also when an exception leaves it. Scopes nest; a copy would restore the
// chain twice, so copying is ruled out.
struct LinkChainScope
{
    explicit LinkChainScope( std::shared_ptr<const LinkedScene::LinkChain> chain )
        : m_previous( std::move( g_linkChain ) )
    {
        g_linkChain = std::move( chain );
    }
    ~LinkChainScope() { g_linkChain = std::move( m_previous ); }
    LinkChainScope( const LinkChainScope & ) = delete;
    LinkChainScope &operator=( const LinkChainScope & ) = delete;

  private:
    std::shared_ptr<const LinkedScene::LinkChain> m_previous;
};

bool sameFile( const std::string &a, const std::string &b )
{
    // Equal names settle the question without touching the file system.
    if( a == b )
    {
        return true;
    }
    // weakly_canonical resolves symbolic links and dots, and accepts a path whose last parts do
    // not exist. If either name cannot be resolved the files count as different, and the depth
    // limit bounds what this misses.
    std::error_code ea, eb;
    const std::filesystem::path ca = std::filesystem::weakly_canonical( a, ea );
    const std::filesystem::path cb = std::filesystem::weakly_canonical( b, eb );
    return !ea && !eb && ca == cb;
}

// The file a link names, as it is opened: a relative name is relative to
// the folder of the file that holds the link, as USD anchors a reference to
// its layer, and never to the working directory (where a file of the same
// name would be read instead). The result is absolute, so that a link read
// here and written to a file elsewhere still names the same file.
std::string linkedFilePath( const std::string &linkName, const std::string &holder )
{
    const std::filesystem::path link( linkName );
    // An empty or absolute name, or a link without a file to be relative to, is returned as it
    // stands.
    if( link.empty() || link.is_absolute() || holder.empty() )
    {
        return linkName;
    }
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute( holder, error ).parent_path();
    if( error )
    {
        return linkName;
    }
    // The link "../props/chair.lscc" held by "/show/sets/room.lscc" becomes
    // "/show/props/chair.lscc": the folder is joined on and the dots are folded away as text,
    // whether or not the file exists.
    return ( folder / link ).lexically_normal().string();
}

// The linked files being opened on this thread. A file whose root links
// (directly or not) back to a file still being opened would wait forever for
// the shared cache's entry of that file, which this thread itself holds.
thread_local std::vector<std::string> g_filesOpening;

// Scopes on a thread nest, so the last name is the one this scope added. It comes off even when
// the opening throws; left behind, it would make followLink refuse a later link to that file.
struct FileOpeningScope
{
    explicit FileOpeningScope( const std::string &fileName ) { g_filesOpening.push_back( fileName ); }
    ~FileOpeningScope() { g_filesOpening.pop_back(); }
    FileOpeningScope( const FileOpeningScope & ) = delete;
    FileOpeningScope &operator=( const FileOpeningScope & ) = delete;
};

std::string pathString( const SceneInterface *scene )
{
    Path p;
    scene->path( p );
    return PathMatcher::pathToString( p );
}

// Keeps the order in which names were first met. Each name is searched for in the growing list, so
// duplicates within `more` are dropped too.
void appendUnique( NameList &list, const NameList &more )
{
    for( const Name &n : more )
    {
        if( std::find( list.begin(), list.end(), n ) == list.end() )
        {
            list.push_back( n );
        }
    }
}

// The ".lscc" files are scene caches: they use the ".scc" store.
struct LinkedStoreRegistration
{
    LinkedStoreRegistration()
    {
        IndexedIO::registerCreator(
            ".lscc",
            []( const std::string &path, const IndexedIO::EntryPath &root, unsigned mode, const CompoundData *metadata )
            {
                // Looked up when a file is opened, not at registration: static initialisers of
                // different source files run in no set order, so the ".scc" creator may not be
                // there yet when this one is registered.
                IndexedIO::CreatorFn scc = IndexedIO::creator( ".scc" );
                if( !scc )
                {
                    throw IOException( boost::format( "LinkedScene: no store for scene caches to open \"%1%\"" ) %
                                       path );
                }
                return scc( path, root, mode, metadata );
            } );
    }
};
// Constructing this object does the registration, during static initialisation.
const LinkedStoreRegistration g_linkedStoreRegistration;

const SceneInterface::FileFormatDescription<LinkedScene> g_linkedSceneDescription( ".lscc",
                                                                                   IndexedIO::Read | IndexedIO::Write );

} // namespace

LinkedScene::LinkedScene( const std::string &fileName, unsigned mode )
{
    // The mode is compared whole, not bit by bit, so a combination such as Read | Write is refused
    // as well.
    if( mode != IndexedIO::Read && mode != IndexedIO::Write )
    {
        throw InvalidArgumentException(
            boost::format( "LinkedScene: unsupported open mode %1% for \"%2%\" (read or write only)" ) % mode %
            fileName );
    }
    m_main = new SceneCache( fileName, mode );
    m_readOnly = mode == IndexedIO::Read;
    // Taken before followLink runs, which puts the new link on top of this chain.
    m_linkChain = g_linkChain;
    followLink();
}

// The const_cast lets one member hold scenes of both kinds; m_readOnly then makes writable()
// refuse to hand this one out for changes. Null is refused in the body, before followLink would
// use it.
LinkedScene::LinkedScene( ConstSceneInterfacePtr scene )
    : m_main( const_cast<SceneInterface *>( scene.get() ) ), m_readOnly( true ), m_linkChain( g_linkChain )
{
    if( !m_main )
    {
        throw InvalidArgumentException( "LinkedScene: null scene" );
    }
    followLink();
}

// Chosen by the non-const pointer type. It does not follow a link, so m_linked stays null and a
// location being written shows its link attributes as they are stored.
LinkedScene::LinkedScene( SceneInterfacePtr scene ) : m_main( std::move( scene ) ), m_readOnly( false )
{
    if( !m_main )
    {
        throw InvalidArgumentException( "LinkedScene: null scene" );
    }
}

// Makes a location below a link. `linking` is the location that holds the link, however deep this
// one lies, since its link time, path and tags are needed here too. The chain is read from the
// member m_linked because the parameter has been moved from, so the class must declare m_linked
// before m_linkChain, and `linked` must not be null.
LinkedScene::LinkedScene( SceneInterfacePtr linking, ConstLinkedScenePtr linkRoot, ConstLinkedScenePtr linked,
                          bool timeRemapped, std::shared_ptr<const NameList> linkAncestorTags )
    : m_main( std::move( linking ) ), m_readOnly( true ), m_linkRoot( std::move( linkRoot ) ),
      m_linked( std::move( linked ) ), m_insideLink( true ), m_timeRemapped( timeRemapped ),
      m_linkChain( m_linked->m_linkChain ), m_linkAncestorTags( std::move( linkAncestorTags ) )
{
}

LinkedScene::~LinkedScene() = default;

void LinkedScene::followLink()
{
    if( !m_main->hasAttribute( fileNameLinkAttribute ) )
    {
        return;
    }
    // The file name and root are read at time 0 alone: a link has one target, and only the link
    // time varies.
    ConstObjectPtr fileNameObject = m_main->readAttribute( fileNameLinkAttribute, 0.0 );
    ConstObjectPtr rootObject = m_main->readAttribute( rootLinkAttribute, 0.0 );
    const auto *fileNameData = runTimeCast<const StringData>( fileNameObject.get() );
    const auto *rootData = runTimeCast<const InternedStringVectorData>( rootObject.get() );
    if( !fileNameData || !rootData )
    {
        throw IOException( boost::format( "LinkedScene: the link at \"%1%\" in \"%2%\" needs a file name (StringData "
                                          "\"%3%\") and a root (InternedStringVectorData \"%4%\")" ) %
                           pathString( m_main.get() ) % m_main->fileName() % fileNameLinkAttribute.string() %
                           rootLinkAttribute.string() );
    }
    const std::string linkedFileName = linkedFilePath( fileNameData->readable(), m_main->fileName() );
    const Path &linkedRoot = rootData->readable();
    auto chain = std::make_shared<LinkChain>();
    chain->fileName = m_main->fileName();
    m_main->path( chain->path );
    chain->above = m_linkChain;
    chain->depth = m_linkChain ? m_linkChain->depth + 1 : 1;
    // Begins with this link and goes up through those above. A target that is the holder of one of
    // them, or lies above it, would contain that link again: in one file, a link at /a/b to /a is
    // refused, but one to /a/c is not. Paths are compared first, as sameFile may have to ask the
    // file system.
    for( const LinkChain *c = chain.get(); c; c = c->above.get() )
    {
        if( c->path.size() >= linkedRoot.size() &&
            std::equal( linkedRoot.begin(), linkedRoot.end(), c->path.begin() ) &&
            sameFile( c->fileName, linkedFileName ) )
        {
            throw IOException( boost::format( "LinkedScene: the link at \"%1%\" in \"%2%\" leads back to \"%3%\" "
                                              "in \"%4%\", above itself" ) %
                               pathString( m_main.get() ) % m_main->fileName() %
                               PathMatcher::pathToString( linkedRoot ) % linkedFileName );
        }
    }
    // Depth 64 is accepted and 65 refused. A file that this thread is still opening is refused
    // with the same message, before the request to the shared cache that would wait for itself.
    if( chain->depth > g_maxLinkDepth ||
        std::find( g_filesOpening.begin(), g_filesOpening.end(), linkedFileName ) != g_filesOpening.end() )
    {
        throw IOException( boost::format( "LinkedScene: links nested more than %1% deep at \"%2%\" in \"%3%\"; do "
                                          "the files link to themselves?" ) %
                           g_maxLinkDepth % pathString( m_main.get() ) % m_main->fileName() );
    }
    ConstSceneInterfacePtr linkedLocation;
    {
        // The shared file serves every reader of it, so it is opened as by
        // one that followed no links.
        LinkChainScope unlinked( nullptr );
        // Ends with the block: once the file is open, links further down may lead to other parts
        // of it without being taken for a loop.
        FileOpeningScope opening( linkedFileName );
        linkedLocation = SharedSceneInterfaces::get( linkedFileName )->scene( linkedRoot, ThrowIfMissing );
    }
    // What this location shows of it is one link deeper.
    LinkChainScope scope( chain );
    // The constructor picks up `chain` from the thread and follows a link that the linked location
    // holds itself, so a link to a link is resolved here.
    m_linkRoot = new LinkedScene( linkedLocation );
    // At the linking location the link root and the linked location are the same. child() then
    // moves m_linked down and keeps m_linkRoot.
    m_linked = m_linkRoot;
    m_timeRemapped = m_main->hasAttribute( timeLinkAttribute );
}

std::shared_ptr<const LinkedScene::NameList> LinkedScene::tagsBelowInLink() const
{
    // Most locations add no tag of their own to those above them: their
    // children share the list.
    static const std::shared_ptr<const NameList> g_none = std::make_shared<const NameList>();
    // `above` holds the tags of the linked locations from the link root down to this one's parent.
    // At the linking location there are none yet, and m_linkAncestorTags is not set.
    const std::shared_ptr<const NameList> &above = m_insideLink ? m_linkAncestorTags : g_none;
    NameList local;
    m_linked->readTags( local, LocalTag );
    if( std::all_of( local.begin(), local.end(),
                     [&]( const Name &t ) { return std::find( above->begin(), above->end(), t ) != above->end(); } ) )
    {
        return above;
    }
    // The list above is shared with other locations, so it is copied before it grows. With {a, b}
    // above, a local c gives a new {a, b, c}, while a local a gives back the shared list.
    auto result = std::make_shared<NameList>( *above );
    appendUnique( *result, local );
    return result;
}

// The write methods reach m_main through here. `what` completes the message after "cannot".
// Locations inside a link are read only, so a write to one throws instead of landing on the
// linking location.
SceneInterface &LinkedScene::writable( const char *what ) const
{
    if( m_readOnly )
    {
        throw IOException( boost::format( "LinkedScene: cannot %1% at \"%2%\" of \"%3%\": the scene is read only" ) %
                           what % pathString( this ) % fileName() );
    }
    return *m_main;
}

bool LinkedScene::isLinkAttribute( const Name &name ) const
{
    return name == fileNameLinkAttribute || name == rootLinkAttribute || name == timeLinkAttribute ||
           name == linkAttribute;
}

// Gives the time at which the linked scene is read. If the link time holds 10 at time 1,
// readBound( 1 ) reads the linked bound at 10. Inside a link m_main is the linking location, so
// the same mapping holds at each depth. A further link within the linked scene adds its own
// mapping when m_linked is read.
double LinkedScene::linkedTime( double time ) const
{
    if( !m_timeRemapped )
    {
        return time;
    }
    ConstObjectPtr t = m_main->readAttribute( timeLinkAttribute, time );
    if( const auto *d = runTimeCast<const DoubleData>( t.get() ) )
    {
        return d->readable();
    }
    // FloatData is accepted too, although a link written through linkAttribute stores its time as
    // DoubleData.
    if( const auto *f = runTimeCast<const FloatData>( t.get() ) )
    {
        return f->readable();
    }
    throw IOException( boost::format( "LinkedScene: the link time \"%1%\" at \"%2%\" in \"%3%\" is not DoubleData" ) %
                       timeLinkAttribute.string() % pathString( m_main.get() ) % m_main->fileName() );
}

// Cuts the link root's path off the front of the linked location's: /chair/leg under the root
// /chair leaves /leg. The std::min keeps the start iterator within the path.
LinkedScene::Path LinkedScene::pathInLink() const
{
    Path linked, root;
    m_linked->path( linked );
    m_linkRoot->path( root );
    return Path( linked.begin() + std::min( root.size(), linked.size() ), linked.end() );
}

// Null when m_main does not offer samples; callers then report a count of 0 or throw.
const SampledSceneInterface *LinkedScene::sampledMain() const
{
    return runTimeCast<const SampledSceneInterface>( m_main.get() );
}

double LinkedScene::linkTimeSample( const char *what, std::size_t sampleIndex, std::size_t n ) const
{
    // The link time's samples stand for those of the linked quantity, which
    // may have none.
    const SampledSceneInterface *s = sampledMain();
    // `n` is the count that the matching sample count method reports, so an index is accepted here
    // only if it lies below that count.
    if( !s || sampleIndex >= n )
    {
        throw InvalidArgumentException( boost::format( "LinkedScene: %1% sample index %2% out of range (%3% samples) "
                                                       "at \"%4%\"" ) %
                                        what % sampleIndex % n % pathString( this ) );
    }
    return s->attributeSampleTime( timeLinkAttribute, sampleIndex );
}

std::size_t LinkedScene::linkedSampleCount( std::size_t n ) const
{
    // Under a remapped time, a quantity with samples changes whenever the link time does: 3 linked
    // samples under 10 link time samples count as 10. A count of 0 stays 0, so an unsampled
    // quantity does not gain samples from the link.
    if( !m_timeRemapped || n == 0 )
    {
        return n;
    }
    const SampledSceneInterface *s = sampledMain();
    return s ? s->numAttributeSamples( timeLinkAttribute ) : 0;
}

CompoundDataPtr LinkedScene::linkAttributeData( const SceneInterface *scene )
{
    if( !scene )
    {
        throw InvalidArgumentException( "LinkedScene: cannot link to a null scene" );
    }
    CompoundDataPtr result( new CompoundData );
    // `scene` is the location to link to, not the one that will hold the link: its own path
    // becomes the root.
    Path p;
    scene->path( p );
    result->writable()[g_fileNameMember] = new StringData( scene->fileName() );
    result->writable()[g_rootMember] = new InternedStringVectorData( p );
    return result;
}

CompoundDataPtr LinkedScene::linkAttributeData( const SceneInterface *scene, double time )
{
    CompoundDataPtr result = linkAttributeData( scene );
    result->writable()[g_timeMember] = new DoubleData( time );
    return result;
}

void LinkedScene::writeLink( const SceneInterface *scene )
{
    // Goes through the linkAttribute branch of writeAttribute, with the checks made there. No link
    // time is given, so the linked scene is read at unchanged times.
    writeAttribute( linkAttribute, linkAttributeData( scene ).get(), 0.0 );
}

// Identity

std::string LinkedScene::fileName() const
{
    // Inside a link this is still the file that holds the link, since m_main is the linking
    // location.
    return m_main->fileName();
}

LinkedScene::Name LinkedScene::name() const
{
    // The linking location keeps its own name, whatever the link root is called; the names below
    // it come from the linked file.
    return m_insideLink ? m_linked->name() : m_main->name();
}

void LinkedScene::path( Path &p ) const
{
    m_main->path( p );
    if( m_insideLink )
    {
        // With a link at /room/seat to the root /chair, the linked location /chair/leg appears as
        // /room/seat/leg.
        const Path rest = pathInLink();
        p.insert( p.end(), rest.begin(), rest.end() );
    }
}

// Bound and transform

bool LinkedScene::hasBound() const
{
    // Tests m_linked and not m_insideLink, because the linking location itself already shows the
    // linked bound.
    return m_linked ? m_linked->hasBound() : m_main->hasBound();
}

Imath::Box3d LinkedScene::readBound( double time ) const
{
    return m_linked ? m_linked->readBound( linkedTime( time ) ) : m_main->readBound( time );
}

void LinkedScene::writeBound( const Imath::Box3d &bound, double time )
{
    writable( "write the bound" ).writeBound( bound, time );
}

Tamrel::DataPtr LinkedScene::readTransform( double time ) const
{
    // Tests m_insideLink, because the linking location keeps the transform stored in this file,
    // which places the linked content. The link root's own transform is not shown.
    return m_insideLink ? m_linked->readTransform( linkedTime( time ) ) : m_main->readTransform( time );
}

Imath::M44d LinkedScene::readTransformAsMatrix( double time ) const
{
    return m_insideLink ? m_linked->readTransformAsMatrix( linkedTime( time ) ) : m_main->readTransformAsMatrix( time );
}

void LinkedScene::writeTransform( const Tamrel::Data *transform, double time )
{
    writable( "write the transform" ).writeTransform( transform, time );
}

// Attributes

bool LinkedScene::hasAttribute( const Name &name ) const
{
    if( m_insideLink )
    {
        return m_linked->hasAttribute( name );
    }
    if( !m_linked )
    {
        return m_main->hasAttribute( name );
    }
    // Answered without asking m_main, since readAttribute assembles this value from the link.
    if( name == linkAttribute )
    {
        return true;
    }
    return m_main->hasAttribute( name ) || m_linked->hasAttribute( name );
}

void LinkedScene::attributeNames( NameList &attrs ) const
{
    if( m_insideLink )
    {
        m_linked->attributeNames( attrs );
        return;
    }
    // Names from this file come first, then the linked ones not among them. The link attributes
    // taken out of the list are still answered by hasAttribute and readAttribute when asked for by
    // name.
    m_main->attributeNames( attrs );
    if( !m_linked )
    {
        return;
    }
    // The link itself is how this location is made, not one of its values.
    attrs.erase( std::remove_if( attrs.begin(), attrs.end(), [this]( const Name &n ) { return isLinkAttribute( n ); } ),
                 attrs.end() );
    NameList linked;
    m_linked->attributeNames( linked );
    appendUnique( attrs, linked );
}

Tamrel::ConstObjectPtr LinkedScene::readAttribute( const Name &name, double time ) const
{
    if( m_insideLink )
    {
        return m_linked->readAttribute( name, linkedTime( time ) );
    }
    if( m_linked )
    {
        if( name == linkAttribute )
        {
            // Assembled from the link as it was followed: the file name comes from the scene that
            // was opened, not from the stored text, and the time is the link time at `time`.
            CompoundDataPtr result( new CompoundData );
            result->writable()[g_fileNameMember] = new StringData( m_linkRoot->m_main->fileName() );
            Path root;
            m_linkRoot->path( root );
            result->writable()[g_rootMember] = new InternedStringVectorData( root );
            if( m_timeRemapped )
            {
                result->writable()[g_timeMember] = new DoubleData( linkedTime( time ) );
            }
            return result;
        }
        // A local value wins over a linked one and is read at the time asked for. Only linked
        // values go through the link time.
        if( !m_main->hasAttribute( name ) )
        {
            return m_linked->readAttribute( name, linkedTime( time ) );
        }
    }
    return m_main->readAttribute( name, time );
}

void LinkedScene::writeAttribute( const Name &name, const Tamrel::Object *attribute, double time )
{
    SceneInterface &main = writable( "write an attribute" );
    if( name != linkAttribute )
    {
        main.writeAttribute( name, attribute, time );
        return;
    }

    const auto *link = runTimeCast<const CompoundData>( attribute );
    if( !link )
    {
        throw InvalidArgumentException(
            boost::format( "LinkedScene: the link at \"%1%\" must be CompoundData, not %2%" ) % pathString( this ) %
            ( attribute ? attribute->typeName() : "null" ) );
    }
    const auto *linkFileName = link->member<StringData>( g_fileNameMember, true );
    const auto *linkRoot = link->member<InternedStringVectorData>( g_rootMember, true );
    const auto *linkTime = link->member<DoubleData>( g_timeMember );
    NameList children;
    main.childNames( children );
    // Readers would see the linked children and object in place of these. writeObject and
    // createChild keep the same rule from the other side.
    if( !children.empty() || main.hasObject() )
    {
        throw InvalidArgumentException(
            boost::format( "LinkedScene: \"%1%\" has children or an object and cannot hold a link" ) %
            pathString( this ) );
    }

    // Opened first, so that a link to something that cannot be read fails
    // before anything is written; a relative name is found where readers
    // of this file will look for it.
    ConstSceneInterfacePtr linked =
        SharedSceneInterfaces::get( linkedFilePath( linkFileName->readable(), main.fileName() ) )
            ->scene( linkRoot->readable(), ThrowIfMissing );

    // Only the first call stores the target and the tags. Later calls can add link time samples
    // with their bounds, so an animated link is written one sample at a time, while a later file
    // name or root is not stored.
    const bool first = !main.hasAttribute( fileNameLinkAttribute );
    if( first )
    {
        main.writeAttribute( fileNameLinkAttribute, linkFileName, time );
        main.writeAttribute( rootLinkAttribute, linkRoot, time );
        if( auto *cache = runTimeCast<SceneCache>( &main ) )
        {
            NameList tags;
            // Locations above the link answer tag queries from m_main without following it, so the
            // linked tags have to be stored in this file too. The target's own tags are included,
            // as it too lies below those locations.
            linked->readTags( tags, LocalTag | DescendantTag );
            cache->writeDescendantTags( tags );
        }
    }

    if( linkTime )
    {
        main.writeAttribute( timeLinkAttribute, linkTime, time );
        if( linked->hasBound() )
        {
            // Read at the link time but stored at the time of this call: a link time of 10 written
            // at time 1 stores the linked bound at 10 as the sample at 1.
            main.writeBound( linked->readBound( linkTime->readable() ), time );
        }
    }
    else if( first && linked->hasBound() )
    {
        // Read at the same times: the linked bound's own samples serve.
        const auto *sampled = runTimeCast<const SampledSceneInterface>( linked.get() );
        const std::size_t n = sampled ? sampled->numBoundSamples() : 0;
        if( n == 0 )
        {
            // A target that reports no bound samples gets a single one, at the time of this call.
            main.writeBound( linked->readBound( time ), time );
        }
        for( std::size_t i = 0; i < n; ++i )
        {
            const double t = sampled->boundSampleTime( i );
            main.writeBound( linked->readBound( t ), t );
        }
    }
}

// Tags and sets

bool LinkedScene::hasTag( const Name &name, int filter ) const
{
    if( !m_linked )
    {
        return m_main->hasTag( name, filter );
    }
    if( !m_insideLink )
    {
        // The linking location is two locations in one. Local tags may come from either,
        // descendant tags only from the linked scene, since a linking location has no children of
        // its own, and ancestor tags only from this file.
        return ( ( filter & LocalTag ) &&
                 ( m_main->hasTag( name, LocalTag ) || m_linked->hasTag( name, LocalTag ) ) ) ||
               ( ( filter & DescendantTag ) && m_linked->hasTag( name, DescendantTag ) ) ||
               ( ( filter & AncestorTag ) && m_main->hasTag( name, AncestorTag ) );
    }
    // AncestorTag is masked out, because what lies above the link root in the linked file is not
    // above this location.
    if( m_linked->hasTag( name, filter & ( LocalTag | DescendantTag ) ) )
    {
        return true;
    }
    if( !( filter & AncestorTag ) )
    {
        return false;
    }
    // Above this location: the linking location and what is above it in this
    // file, and the linked locations from the link root down to the parent.
    return m_main->hasTag( name, LocalTag | AncestorTag ) ||
           std::find( m_linkAncestorTags->begin(), m_linkAncestorTags->end(), name ) != m_linkAncestorTags->end();
}

void LinkedScene::readTags( NameList &tags, int filter ) const
{
    if( !m_linked )
    {
        m_main->readTags( tags, filter );
        return;
    }
    // The cases are those of hasTag and must stay in step with them. appendUnique drops a tag that
    // is found on both sides.
    tags.clear();
    NameList found;
    if( !m_insideLink )
    {
        if( filter & LocalTag )
        {
            m_main->readTags( found, LocalTag );
            appendUnique( tags, found );
            m_linked->readTags( found, LocalTag );
            appendUnique( tags, found );
        }
        if( filter & DescendantTag )
        {
            m_linked->readTags( found, DescendantTag );
            appendUnique( tags, found );
        }
        if( filter & AncestorTag )
        {
            m_main->readTags( found, AncestorTag );
            appendUnique( tags, found );
        }
        return;
    }
    if( filter & ( LocalTag | DescendantTag ) )
    {
        m_linked->readTags( found, filter & ( LocalTag | DescendantTag ) );
        appendUnique( tags, found );
    }
    if( filter & AncestorTag )
    {
        m_main->readTags( found, LocalTag | AncestorTag );
        appendUnique( tags, found );
        appendUnique( tags, *m_linkAncestorTags );
    }
}

void LinkedScene::writeTags( const NameList &tags )
{
    writable( "write tags" ).writeTags( tags );
}

LinkedScene::NameList LinkedScene::setNames( bool includeDescendantSets ) const
{
    NameList result;
    // walkSets picks the scenes and the lambda merges their names in the order visited. The prefix
    // is ignored, as a set's name does not depend on where its members are.
    walkSets( includeDescendantSets,
              [&]( const LinkedScene &scene, bool withDescendants, const Path & )
              {
                  const NameList names = scene.m_main->setNames( withDescendants );
                  appendUnique( result, names );
              } );
    return result;
}

Tamrel::PathMatcher LinkedScene::readSet( const Name &name, bool includeDescendantSets,
                                          const Tamrel::Canceller *canceller ) const
{
    PathMatcher result;
    walkSets( includeDescendantSets,
              [&]( const LinkedScene &scene, bool withDescendants, const Path &prefix )
              {
                  // Checked before each scene, so that a cancelled read also stops between scenes.
                  Canceller::check( canceller );
                  const PathMatcher set = scene.m_main->readSet( name, withDescendants, canceller );
                  if( !set.isEmpty() )
                  {
                      // The prefix moves the paths from the visited scene to this location: /leg
                      // found at the prefix /seat becomes /seat/leg.
                      result.addPaths( set, prefix );
                  }
              } );
    return result;
}

// For a location read from a file with the children b and c, the stack visits the location with an
// empty prefix, pushes b and visits it with the prefix /b, takes b off again and does the same for
// c.
template<typename Visit>
void LinkedScene::walkSets( bool includeDescendantSets, Visit &&visit ) const
{
    // The scenes whose own sets make up this one's: a location inside a link
    // or a written one answers for its descendants itself; a location that
    // holds a link is answered by the linked location, below which the linked
    // file answers; any other location of a file read answers for itself
    // alone, and its children answer for theirs. Visited one at a time from a
    // stack, each child made only when its turn comes, whatever the depth or
    // the number of children. `visit` is given the scene whose main location
    // answers, whether it answers for its descendants too, and its path
    // below this location.
    struct Step
    {
        ConstLinkedScenePtr scene;
        bool withDescendants;
        // Whether it is a child of the step before, and so one name deeper.
        bool isChild;
        // Filled on the first visit, and only for a plain location whose descendants are wanted.
        // Otherwise it stays empty, and the step is popped when it is next on top.
        NameList children;
        std::size_t nextChild = 0;
        bool visited = false;
    };
    std::vector<Step> steps;
    steps.push_back( { ConstLinkedScenePtr( this ), includeDescendantSets, false, {}, 0, false } );
    Path prefix;
    while( !steps.empty() )
    {
        // `step` refers into the vector and dangles once a push_back reallocates it, so each
        // branch that pushes goes straight on to the next turn.
        Step &step = steps.back();
        const LinkedScene &scene = *step.scene;
        if( !step.visited )
        {
            step.visited = true;
            if( scene.m_insideLink )
            {
                // Answered by the linked location, at the same place.
                const bool withDescendants = step.withDescendants;
                // isChild is false because the linked location stands at the same place: no name
                // was added to the prefix, and none may be removed when the step ends.
                steps.push_back( { scene.m_linked, withDescendants, false, {}, 0, false } );
                continue;
            }
            if( !scene.m_readOnly )
            {
                visit( scene, step.withDescendants, prefix );
                continue;
            }
            // Asked without descendants, even if they are wanted: one of them may hold a link,
            // which m_main would not follow.
            visit( scene, false, prefix );
            if( scene.m_linked )
            {
                const bool withDescendants = step.withDescendants;
                steps.push_back( { scene.m_linked, withDescendants, false, {}, 0, false } );
                continue;
            }
            if( step.withDescendants )
            {
                scene.childNames( step.children );
            }
            continue;
        }
        if( step.nextChild < step.children.size() )
        {
            const Name &c = step.children[step.nextChild++];
            ConstSceneInterfacePtr child = scene.child( c );
            // `c` refers into this step, so it is copied into the prefix before the push below can
            // move the steps.
            prefix.push_back( c );
            steps.push_back(
                { ConstLinkedScenePtr( static_cast<const LinkedScene *>( child.get() ) ), true, true, {}, 0, false } );
            continue;
        }
        // Takes back the name added when this child was pushed, so the prefix fits its parent
        // again.
        if( step.isChild )
        {
            prefix.pop_back();
        }
        steps.pop_back();
    }
}

void LinkedScene::writeSet( const Name &name, const Tamrel::PathMatcher &set )
{
    writable( "write a set" ).writeSet( name, set );
}

void LinkedScene::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    SampledSceneInterface::hashSet( setName, h );
    // Both sides go into the hash, since readSet merges paths from both.
    m_main->hashSet( setName, h );
    if( m_linked )
    {
        m_linked->hashSet( setName, h );
    }
}

// Object

bool LinkedScene::hasObject() const
{
    return m_linked ? m_linked->hasObject() : m_main->hasObject();
}

Tamrel::ConstObjectPtr LinkedScene::readObject( double time, const Tamrel::Canceller *canceller ) const
{
    // The linking location shows the linked object as well. The canceller is passed on unchanged,
    // while the time goes through the link time.
    return m_linked ? m_linked->readObject( linkedTime( time ), canceller ) : m_main->readObject( time, canceller );
}

PrimitiveVariableMap LinkedScene::readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames,
                                                                double time ) const
{
    return m_linked ? m_linked->readObjectPrimitiveVariables( primVarNames, linkedTime( time ) )
                    : m_main->readObjectPrimitiveVariables( primVarNames, time );
}

void LinkedScene::writeObject( const Tamrel::Object *object, double time )
{
    SceneInterface &main = writable( "write the object" );
    // The counterpart of the check in writeAttribute: readers would see the linked object instead
    // of this one.
    if( main.hasAttribute( fileNameLinkAttribute ) )
    {
        throw InvalidArgumentException( boost::format( "LinkedScene: \"%1%\" holds a link and cannot hold an object" ) %
                                        pathString( this ) );
    }
    main.writeObject( object, time );
}

// Hierarchy

bool LinkedScene::hasChild( const Name &name ) const
{
    return m_linked ? m_linked->hasChild( name ) : m_main->hasChild( name );
}

void LinkedScene::childNames( NameList &childNames ) const
{
    if( m_linked )
    {
        m_linked->childNames( childNames );
    }
    else
    {
        m_main->childNames( childNames );
    }
}

SceneInterfacePtr LinkedScene::child( const Name &name, MissingBehaviour missingBehaviour )
{
    // Refused before the request can reach m_main or the linked scene, whose file is shared with
    // other readers.
    if( m_readOnly && missingBehaviour == CreateIfMissing && !hasChild( name ) )
    {
        throw IOException( boost::format( "LinkedScene: cannot create the child \"%1%\" of \"%2%\" in \"%3%\": the "
                                          "scene is read only" ) %
                           name.string() % pathString( this ) % fileName() );
    }
    if( m_linked )
    {
        ConstSceneInterfacePtr c = m_linked->child( name, missingBehaviour );
        if( !c )
        {
            return nullptr;
        }
        // Children of a `LinkedScene` are `LinkedScene`s.
        ConstLinkedScenePtr linked( static_cast<const LinkedScene *>( c.get() ) );
        // m_main and m_linkRoot are handed down unchanged, and only m_linked moves to the child.
        // The tag list includes this location's own linked tags, since it is an ancestor of the
        // child.
        return new LinkedScene( m_main, m_linkRoot, linked, m_timeRemapped, tagsBelowInLink() );
    }
    if( m_readOnly )
    {
        // The cast selects the const overload and, through the type of `c`, the constructor that
        // is read only and follows links. A SceneInterfacePtr would select the one for writing.
        ConstSceneInterfacePtr c = static_cast<const SceneInterface *>( m_main.get() )->child( name, missingBehaviour );
        // The child follows its own link, if any, one link deeper than this.
        LinkChainScope scope( m_linkChain );
        return c ? new LinkedScene( c ) : nullptr;
    }
    if( missingBehaviour == CreateIfMissing && !m_main->hasChild( name ) )
    {
        // Through `createChild`, which refuses children under a link.
        return createChild( name );
    }
    SceneInterfacePtr c = m_main->child( name, missingBehaviour );
    // Here the pointer is not const, so the constructor for writing is chosen and a link stored at
    // the child is not followed.
    return c ? new LinkedScene( c ) : nullptr;
}

ConstSceneInterfacePtr LinkedScene::child( const Name &name, MissingBehaviour missingBehaviour ) const
{
    return const_cast<LinkedScene *>( this )->child( name, missingBehaviour );
}

SceneInterfacePtr LinkedScene::createChild( const Name &name )
{
    SceneInterface &main = writable( "create a child" );
    if( main.hasAttribute( fileNameLinkAttribute ) )
    {
        throw InvalidArgumentException( boost::format( "LinkedScene: \"%1%\" holds a link and cannot have children" ) %
                                        pathString( this ) );
    }
    return new LinkedScene( main.createChild( name ) );
}

SceneInterfacePtr LinkedScene::scene( const Path &path, MissingBehaviour missingBehaviour )
{
    return followPath( this, path, missingBehaviour );
}

ConstSceneInterfacePtr LinkedScene::scene( const Path &path, MissingBehaviour missingBehaviour ) const
{
    // Shares the code of the other overload; the result is const again.
    return const_cast<LinkedScene *>( this )->scene( path, missingBehaviour );
}

void LinkedScene::hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const
{
    SampledSceneInterface::hash( hashType, time, h );
    if( !m_linked )
    {
        m_main->hash( hashType, time, h );
        return;
    }
    // The linked file's hashes at the time it is read describe what the
    // link shows; the linking location adds its own transform, attributes
    // and place in this file.
    const double t = linkedTime( time );
    if( !m_insideLink )
    {
        // The transform comes from this file alone, so the linked scene is left out. Attributes
        // and hierarchy depend on both, so m_main is hashed at `time` and the linked scene at `t`.
        // The other kinds come from the linked scene alone.
        switch( hashType )
        {
        case TransformHash:
            m_main->hash( hashType, time, h );
            return;
        case AttributesHash:
        case HierarchyHash:
            m_main->hash( hashType, time, h );
            break;
        default:
            break;
        }
    }
    m_linked->hash( hashType, t, h );
}

// Samples. Inside a time-remapped link, the linked values change whenever
// the link time does, so they are sampled at the link time's samples.

std::size_t LinkedScene::numBoundSamples() const
{
    // The sample methods choose between m_main and m_linked as the matching read methods do. If
    // they differed, the sample times would belong to values other than those read.
    if( !m_linked )
    {
        const SampledSceneInterface *s = sampledMain();
        return s ? s->numBoundSamples() : 0;
    }
    const std::size_t n = m_linked->numBoundSamples();
    return linkedSampleCount( n );
}

std::size_t LinkedScene::numTransformSamples() const
{
    // As in readTransform, the linking location answers from m_main, so its transform samples are
    // not remapped.
    if( !m_insideLink )
    {
        const SampledSceneInterface *s = sampledMain();
        return s ? s->numTransformSamples() : 0;
    }
    const std::size_t n = m_linked->numTransformSamples();
    return linkedSampleCount( n );
}

std::size_t LinkedScene::numAttributeSamples( const Name &name ) const
{
    // A local attribute at the linking location keeps its own samples, because readAttribute reads
    // it at the time asked for. Only attributes that come from the linked scene are counted at the
    // link time's samples.
    if( !m_insideLink && ( !m_linked || m_main->hasAttribute( name ) ) )
    {
        const SampledSceneInterface *s = sampledMain();
        return s ? s->numAttributeSamples( name ) : 0;
    }
    const std::size_t n = m_linked->numAttributeSamples( name );
    return linkedSampleCount( n );
}

std::size_t LinkedScene::numObjectSamples() const
{
    if( !m_linked )
    {
        const SampledSceneInterface *s = sampledMain();
        return s ? s->numObjectSamples() : 0;
    }
    const std::size_t n = m_linked->numObjectSamples();
    return linkedSampleCount( n );
}

double LinkedScene::boundSampleTime( std::size_t sampleIndex ) const
{
    // The times come from the link time when it is remapped, from the linked scene when it is not,
    // and from m_main without a link. numBoundSamples() is the limit, so a linked bound without
    // samples refuses every index.
    if( m_linked && m_timeRemapped )
    {
        return linkTimeSample( "bound", sampleIndex, numBoundSamples() );
    }
    if( m_linked )
    {
        return m_linked->boundSampleTime( sampleIndex );
    }
    const SampledSceneInterface *s = sampledMain();
    if( !s )
    {
        throw InvalidArgumentException( "LinkedScene: the scene has no samples" );
    }
    return s->boundSampleTime( sampleIndex );
}

double LinkedScene::transformSampleTime( std::size_t sampleIndex ) const
{
    if( m_insideLink )
    {
        return m_timeRemapped ? linkTimeSample( "transform", sampleIndex, numTransformSamples() )
                              : m_linked->transformSampleTime( sampleIndex );
    }
    const SampledSceneInterface *s = sampledMain();
    if( !s )
    {
        throw InvalidArgumentException( "LinkedScene: the scene has no samples" );
    }
    return s->transformSampleTime( sampleIndex );
}

double LinkedScene::attributeSampleTime( const Name &name, std::size_t sampleIndex ) const
{
    // The same test as in numAttributeSamples, so that the count and the times describe the same
    // source.
    if( !m_insideLink && ( !m_linked || m_main->hasAttribute( name ) ) )
    {
        const SampledSceneInterface *s = sampledMain();
        if( !s )
        {
            throw InvalidArgumentException( "LinkedScene: the scene has no samples" );
        }
        return s->attributeSampleTime( name, sampleIndex );
    }
    return m_timeRemapped ? linkTimeSample( "attribute", sampleIndex, numAttributeSamples( name ) )
                          : m_linked->attributeSampleTime( name, sampleIndex );
}

double LinkedScene::objectSampleTime( std::size_t sampleIndex ) const
{
    // Follows the order of boundSampleTime: the remapped case must come first, since the linked
    // scene's own sample times are not times of this scene.
    if( m_linked && m_timeRemapped )
    {
        return linkTimeSample( "object", sampleIndex, numObjectSamples() );
    }
    if( m_linked )
    {
        return m_linked->objectSampleTime( sampleIndex );
    }
    const SampledSceneInterface *s = sampledMain();
    if( !s )
    {
        throw InvalidArgumentException( "LinkedScene: the scene has no samples" );
    }
    return s->objectSampleTime( sampleIndex );
}

} // namespace TamrelScene
