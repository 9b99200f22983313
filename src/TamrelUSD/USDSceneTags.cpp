// The tags and sets of the USD scene, both read from and written as USD
// collections.

#include "USDSceneTags.h"

#include "USDSceneIO.h"
#include "USDSceneLocations.h"

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Message.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/propertySpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/editTarget.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primDefinition.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/pointInstancer.h>

#include <boost/container/flat_map.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::USDSceneLocations;
using namespace TamrelUSD::USDSceneTags;
using Tamrel::InternedString;
using Tamrel::PathMatcher;

namespace
{

const TfToken g_collectionAPI( "CollectionAPI" );

const char *const g_context = "USDScene";

// The collection name for a set or tag name: namespaced names ("ObjectType:Points")
// are kept when USD takes them as instance names of a collection; others
// are made valid as prim names are. Empty when even that cannot name a
// collection (a name whose last part is one of the collection's own
// properties, such as "includes").
TfToken collectionName( const std::string &name )
{
    const auto allowed = [&]( const TfToken &candidate )
    {
        return SdfPath::IsValidNamespacedIdentifier( candidate.GetString() ) &&
               UsdSchemaRegistry::IsAllowedAPISchemaInstanceName( g_collectionAPI, candidate );
    };
    const TfToken kept( name );
    if( allowed( kept ) )
    {
        return kept;
    }
    const TfToken made = validName( name );
    return allowed( made ) ? made : TfToken();
}

//////////////////////////////////////////////////////////////////////////
// Sets
//////////////////////////////////////////////////////////////////////////

template<typename Schema>
PathMatcher readSchemaTypeSet( const UsdPrim &prim )
{
    PathMatcher result;
    for( const UsdPrim &descendant : prim.GetDescendants() )
    {
        if( descendant.IsA<Schema>() )
        {
            result.addPath( USDScene::fromUSD( descendant.GetPath() ) );
        }
    }
    return result;
}

using SchemaTypeSetReader = std::function<PathMatcher( const UsdPrim & )>;
using SchemaTypeSetReaders = boost::container::flat_map<InternedString, SchemaTypeSetReader>;

const SchemaTypeSetReaders g_schemaTypeSetReaders = {
    { InternedString( "__cameras" ), readSchemaTypeSet<UsdGeomCamera> },
    { InternedString( "usd:pointInstancers" ), readSchemaTypeSet<UsdGeomPointInstancer> },
};

// The scene children of `prim` on `pending`, last first, so that taking
// them from its back visits them in their order.
void pushSceneChildren( const UsdPrim &prim, std::vector<UsdPrim> &pending )
{
    const std::size_t first = pending.size();
    for( const UsdPrim &childPrim : sceneChildCandidates( prim ) )
    {
        if( isSceneChild( childPrim ) )
        {
            pending.push_back( childPrim );
        }
    }
    std::reverse( pending.begin() + static_cast<std::ptrdiff_t>( first ), pending.end() );
}

// The names of the collections of `prim` itself.
void appendOwnSetNames( const UsdPrim &prim, std::vector<InternedString> &result )
{
    if( prim.IsPseudoRoot() )
    {
        for( const auto &entry : g_schemaTypeSetReaders )
        {
            result.push_back( entry.first );
        }
        return;
    }
    for( const UsdCollectionAPI &collection : UsdCollectionAPI::GetAllCollections( prim ) )
    {
        result.emplace_back( collection.GetName().GetString() );
    }
}

// The descendants of a prim are visited from a stack of those still to
// visit, depth first, rather than by a call per level, so that no depth of
// hierarchy exhausts the thread's stack.
std::vector<InternedString> setNamesInternal( const UsdPrim &prim, bool includeDescendantSets )
{
    std::vector<InternedString> result;
    appendOwnSetNames( prim, result );
    if( !includeDescendantSets )
    {
        return result;
    }
    std::vector<UsdPrim> pending;
    pushSceneChildren( prim, pending );
    while( !pending.empty() )
    {
        const UsdPrim descendant = pending.back();
        pending.pop_back();
        appendOwnSetNames( descendant, result );
        pushSceneChildren( descendant, pending );
    }
    std::sort( result.begin(), result.end() );
    result.erase( std::unique( result.begin(), result.end() ), result.end() );
    return result;
}

// The members of the collection `name` of `prim` itself, relative to it.
PathMatcher ownSetMembers( const UsdPrim &prim, const TfToken &name )
{
    PathMatcher result;
    const SdfPath &primPath = prim.GetPath();
    const std::size_t prefixSize = primPath.GetPathElementCount();

    // USD cannot apply a collection to the pseudo-root, and an empty
    // instance name is refused with a coding error: neither can hold one.
    if( !prim.IsPseudoRoot() && !name.IsEmpty() )
    {
        const UsdCollectionAPI collection( prim, name );
        if( collection )
        {
            // Members are expanded into instances as the locations are:
            // the prims of an instance are locations (instance proxies) too.
            const UsdCollectionMembershipQuery query = collection.ComputeMembershipQuery();
            for( const SdfPath &included :
                 UsdCollectionAPI::ComputeIncludedPaths( query, prim.GetStage(), sceneChildPredicate() ) )
            {
                // Collections that expand to properties list them too; only
                // prims can be locations, and a property taken for one would
                // give its prim a descendant that does not exist.
                if( !included.IsPrimPath() )
                {
                    continue;
                }
                if( included.HasPrefix( primPath ) )
                {
                    result.addPath( fromUSDWithoutPrefix( included, prefixSize ) );
                }
                else
                {
                    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                                 boost::format( "Ignoring path \"%1%\" in collection \"%2%\" because it is not "
                                                "beneath the collection root \"%3%\"" ) %
                                     included.GetString() % name.GetString() % primPath.GetString() );
                }
            }
        }
    }

    return result;
}

PathMatcher readSetInternal( const UsdPrim &prim, const TfToken &name, bool includeDescendantSets,
                             const Tamrel::Canceller *canceller )
{
    const auto schemaTypeSet = g_schemaTypeSetReaders.find( InternedString( name.GetString() ) );
    if( schemaTypeSet != g_schemaTypeSetReaders.end() )
    {
        return prim.IsPseudoRoot() ? schemaTypeSet->second( prim ) : PathMatcher();
    }

    PathMatcher result = ownSetMembers( prim, name );
    if( !includeDescendantSets )
    {
        return result;
    }
    // Each descendant's members go below its names, found only for those
    // that have members.
    const std::size_t prefixSize = prim.GetPath().GetPathElementCount();
    std::vector<UsdPrim> pending;
    Tamrel::Canceller::check( canceller );
    pushSceneChildren( prim, pending );
    while( !pending.empty() )
    {
        const UsdPrim descendant = pending.back();
        pending.pop_back();
        const PathMatcher members = ownSetMembers( descendant, name );
        if( !members.isEmpty() )
        {
            result.addPaths( members, fromUSDWithoutPrefix( descendant.GetPath(), prefixSize ) );
        }
        Tamrel::Canceller::check( canceller );
        pushSceneChildren( descendant, pending );
    }
    return result;
}

// The targets of `set` held by the prim at `primPath`: the paths of its
// members beneath the prim, their names made prim names the way
// `createChild` makes them, so that a set written with the names of the
// locations it was given reaches the prims made for them.
SdfPathVector setTargets( const SdfPath &primPath, const PathMatcher &set )
{
    SdfPathVector targets;
    for( const TamrelScene::SceneInterface::Path &member : set )
    {
        SdfPath target = primPath;
        for( const InternedString &element : member )
        {
            target = target.AppendChild( validName( element.string() ) );
        }
        targets.push_back( target );
    }
    return targets;
}

// `existing` followed by those of `added` it does not hold: a tag and a set
// of one name share their collection.
SdfPathVector mergedTargets( const SdfPathVector &existing, const SdfPathVector &added )
{
    SdfPathVector result = existing;
    std::unordered_set<SdfPath, SdfPath::Hash> seen( existing.begin(), existing.end() );
    for( const SdfPath &target : added )
    {
        if( seen.insert( target ).second )
        {
            result.push_back( target );
        }
    }
    return result;
}

// Writes `set` as the collection `name` through `author`, which authors
// the collections of one prim, of a stage (`StageCollections`) or of a layer
// written on its own (`LayerCollections`), and makes the authors of
// top-level prims.
template<typename Author>
void writeCollectionWith( const Author &author, const TfToken &name, const PathMatcher &set,
                          ExistingCollection existing )
{
    const SdfPath &primPath = author.path();
    if( primPath.IsAbsoluteRootPath() )
    {
        // USD cannot apply an API schema to the pseudo-root, so the set goes
        // to the top-level prims it reaches, each holding its own part; the
        // root itself cannot be a member.
        if( set.match( TamrelScene::SceneInterface::Path() ) & PathMatcher::ExactMatch )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "The root location cannot be stored in \"%1%\": USD has no collections on "
                                        "the pseudo-root" ) %
                             name.GetString() );
        }
        for( PathMatcher::RawIterator it = set.rawBegin(), end = set.rawEnd(); it != end; ++it )
        {
            if( it->empty() )
            {
                continue;
            }
            if( const std::optional<Author> child = author.topLevel( validName( it->back().string() ) ) )
            {
                writeCollectionWith( *child, name, set.subTree( *it ), existing );
            }
            it.prune();
        }
        return;
    }

    const TfToken instanceName = collectionName( name.GetString() );
    if( instanceName.IsEmpty() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "\"%1%\" cannot name a USD collection: not stored on \"%2%\"" ) % name.GetString() %
                         primPath.GetAsString() );
        return;
    }
    if( instanceName != name )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "\"%1%\" is not a valid USD collection name: stored as \"%2%\" on \"%3%\"" ) %
                         name.GetString() % instanceName.GetString() % primPath.GetAsString() );
    }

    SdfPathVector targets = setTargets( primPath, set );
    // Asked once: the answer is the prim's as it stands.
    const bool existed = author.hasCollection( instanceName );
    const bool merged = existing == ExistingCollection::Merge && existed;
    TfToken rule = UsdTokens->explicitOnly;
    if( merged )
    {
        targets = mergedTargets( author.includes( instanceName ), targets );
        rule = author.expansionRule( instanceName );
        if( rule != UsdTokens->explicitOnly )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Collection \"%1%\" on \"%2%\" expands its members (%3%): the locations "
                                        "tagged with it are expanded too" ) %
                             instanceName.GetString() % primPath.GetAsString() % rule.GetString() );
        }
    }

    // The collection is applied where it is authored even when the prim
    // has it already: a stronger layer's collection would otherwise leave
    // the layer written with includes of a collection it does not have,
    // which mean nothing once it is read on its own.
    if( !author.applyCollection( instanceName ) )
    {
        // USD has said why through its own diagnostics (an instance proxy,
        // for example, cannot be edited).
        return;
    }
    if( merged )
    {
        author.keepExpansionRule( instanceName, rule );
    }
    else
    {
        author.setExplicitOnly( instanceName );
    }
    author.setIncludes( instanceName, targets );
}

// The collections of a prim of a stage, through `UsdCollectionAPI`.
class StageCollections
{
  public:
    explicit StageCollections( const UsdPrim &prim ) : m_prim( prim ) {}

    SdfPath path() const { return m_prim.GetPath(); }

    std::optional<StageCollections> topLevel( const TfToken &childName ) const
    {
        const UsdPrim child = m_prim.GetStage()->DefinePrim( SdfPath::AbsoluteRootPath().AppendChild( childName ) );
        return child ? std::optional<StageCollections>( StageCollections( child ) ) : std::nullopt;
    }

    bool hasCollection( const TfToken &name ) const { return bool( UsdCollectionAPI( m_prim, name ) ); }

    SdfPathVector includes( const TfToken &name ) const
    {
        SdfPathVector result;
        UsdCollectionAPI( m_prim, name ).GetIncludesRel().GetTargets( &result );
        return result;
    }

    TfToken expansionRule( const TfToken &name ) const
    {
        TfToken rule;
        UsdCollectionAPI( m_prim, name ).GetExpansionRuleAttr().Get( &rule );
        return rule;
    }

    bool applyCollection( const TfToken &name ) const { return bool( UsdCollectionAPI::Apply( m_prim, name ) ); }

    void setExplicitOnly( const TfToken &name ) const
    {
        UsdCollectionAPI( m_prim, name ).CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) );
    }

    // The rule the collection has, authored on the edit target when that
    // says none of its own.
    void keepExpansionRule( const TfToken &name, const TfToken &rule ) const
    {
        const UsdCollectionAPI collection( m_prim, name );
        const SdfPropertySpecHandle spec = m_prim.GetStage()->GetEditTarget().GetPropertySpecForScenePath(
            collection.GetExpansionRuleAttr().GetPath() );
        if( !spec || !spec->HasDefaultValue() )
        {
            collection.CreateExpansionRuleAttr( VtValue( rule ) );
        }
    }

    void setIncludes( const TfToken &name, const SdfPathVector &targets ) const
    {
        UsdCollectionAPI( m_prim, name ).CreateIncludesRel().SetTargets( targets );
    }

  private:
    UsdPrim m_prim;
};

// The collections of a prim of a layer written on its own, authored
// through Sdf as `UsdCollectionAPI` authors them: the API schema in the
// prim's "apiSchemas", the expansion rule (uniform token) and the includes
// relationship.
class LayerCollections
{
  public:
    explicit LayerCollections( const AuthoringAlgo::PrimTarget &target ) : m_target( target ) {}

    const SdfPath &path() const { return m_target.path(); }

    std::optional<LayerCollections> topLevel( const TfToken &childName ) const
    {
        const AuthoringAlgo::PrimTarget child = m_target.at( SdfPath::AbsoluteRootPath().AppendChild( childName ) );
        return AuthoringAlgo::definePrim( child, TfToken() )
                   ? std::optional<LayerCollections>( LayerCollections( child ) )
                   : std::nullopt;
    }

    bool hasCollection( const TfToken &name ) const
    {
        const TfTokenVector applied = AuthoringAlgo::appliedSchemas( m_target );
        return std::find( applied.begin(), applied.end(), schemaName( name ) ) != applied.end();
    }

    SdfPathVector includes( const TfToken &name ) const
    {
        SdfPathVector result;
        SdfPathListOp targets;
        if( m_target.layer()->HasField( propertyPath( UsdTokens->collection_MultipleApplyTemplate_Includes, name ),
                                        SdfFieldKeys->TargetPaths, &targets ) )
        {
            targets.ApplyOperations( &result );
        }
        return result;
    }

    TfToken expansionRule( const TfToken &name ) const
    {
        TfToken rule;
        if( !m_target.layer()->HasField(
                propertyPath( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule, name ), SdfFieldKeys->Default,
                &rule ) )
        {
            // What the schema gives a collection that says nothing.
            const UsdPrimDefinition *definition =
                UsdSchemaRegistry::GetInstance().FindAppliedAPIPrimDefinition( g_collectionAPI );
            if( definition )
            {
                definition->GetAttributeFallbackValue( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule,
                                                       &rule );
            }
        }
        return rule;
    }

    bool applyCollection( const TfToken &name ) const
    {
        return AuthoringAlgo::addAppliedSchema( m_target, schemaName( name ) );
    }

    void setExplicitOnly( const TfToken &name ) const
    {
        AuthoringAlgo::setAttribute( m_target,
                                     propertyName( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule, name ),
                                     SdfValueTypeNames->Token, VtValue( UsdTokens->explicitOnly ),
                                     UsdTimeCode::Default(), SdfVariabilityUniform );
    }

    void keepExpansionRule( const TfToken &name, const TfToken &rule ) const
    {
        if( !m_target.layer()->HasField(
                propertyPath( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule, name ),
                SdfFieldKeys->Default ) )
        {
            AuthoringAlgo::setAttribute(
                m_target, propertyName( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule, name ),
                SdfValueTypeNames->Token, VtValue( rule ), UsdTimeCode::Default(), SdfVariabilityUniform );
        }
    }

    void setIncludes( const TfToken &name, const SdfPathVector &targets ) const
    {
        AuthoringAlgo::setTargets(
            m_target,
            AuthoringAlgo::createRelationship(
                m_target, propertyName( UsdTokens->collection_MultipleApplyTemplate_Includes, name ) ),
            targets );
    }

  private:
    static TfToken schemaName( const TfToken &name )
    {
        return TfToken( SdfPath::JoinIdentifier( g_collectionAPI, name ) );
    }

    static TfToken propertyName( const TfToken &nameTemplate, const TfToken &name )
    {
        return UsdSchemaRegistry::MakeMultipleApplyNameInstance( nameTemplate, name );
    }

    SdfPath propertyPath( const TfToken &nameTemplate, const TfToken &name ) const
    {
        return m_target.specPath().AppendProperty( propertyName( nameTemplate, name ) );
    }

    AuthoringAlgo::PrimTarget m_target;
};

//////////////////////////////////////////////////////////////////////////
// Tags
//////////////////////////////////////////////////////////////////////////

// The set of tag `name` (full host paths), held for reading by `accessor`;
// false when there is none. A tag's set is computed once per file, by the
// first thread to insert its entry, while it holds the entry's write lock;
// other threads wait for it, then read.
bool findTagSet( USDScene::IO &io, const InternedString &name, USDScene::IO::TagSets::const_accessor &accessor )
{
    if( io.tagSets.find( accessor, name ) )
    {
        return true;
    }
    accessor.release();
    {
        USDScene::IO::TagSets::accessor writeAccessor;
        if( io.tagSets.insert( writeAccessor, name ) )
        {
            try
            {
                // A file being written reads its sets back through a stage
                // on its layer.
                const boost::intrusive_ptr<USDScene::IO> view = io.layer ? io.readingView() : nullptr;
                writeAccessor->second =
                    readSetInternal( view ? view->root : io.root, TfToken( name.string() ), true, nullptr );
            }
            catch( ... )
            {
                io.tagSets.erase( writeAccessor );
                throw;
            }
        }
    }
    return io.tagSets.find( accessor, name );
}

// Whether the location at `path` has tag `name` as `filter` asks.
bool matchTag( USDScene::IO &io, const InternedString &name, const TamrelScene::SceneInterface::Path &path, int filter )
{
    USDScene::IO::TagSets::const_accessor readAccessor;
    if( !findTagSet( io, name, readAccessor ) )
    {
        return false;
    }

    const unsigned match = readAccessor->second.match( path );
    return ( ( filter & TamrelScene::SceneInterface::AncestorTag ) && ( match & PathMatcher::AncestorMatch ) ) ||
           ( ( filter & TamrelScene::SceneInterface::LocalTag ) && ( match & PathMatcher::ExactMatch ) ) ||
           ( ( filter & TamrelScene::SceneInterface::DescendantTag ) && ( match & PathMatcher::DescendantMatch ) );
}

} // namespace

namespace TamrelUSD
{
namespace USDSceneTags
{

void writeCollection( const UsdPrim &prim, const TfToken &name, const PathMatcher &set, ExistingCollection existing )
{
    writeCollectionWith( StageCollections( prim ), name, set, existing );
}

void writeCollection( const AuthoringAlgo::PrimTarget &target, const TfToken &name, const PathMatcher &set,
                      ExistingCollection existing )
{
    writeCollectionWith( LayerCollections( target ), name, set, existing );
}

} // namespace USDSceneTags
} // namespace TamrelUSD

const std::vector<InternedString> &USDScene::IO::allTags()
{
    std::call_once( allTagsOnce,
                    [this]
                    {
                        const boost::intrusive_ptr<IO> view = layer ? readingView() : nullptr;
                        allTagsCache = setNamesInternal( view ? view->root : root, true );
                    } );
    return allTagsCache;
}

const TagBits *USDScene::IO::tagBits()
{
    // A file opened for writing changes as it is written, and the tags
    // written to the cache are answered from their sets.
    if( openMode != 1 || tagsWritten.load( std::memory_order_acquire ) )
    {
        return nullptr;
    }
    std::call_once( tagBitsOnce,
                    [this]
                    {
                        const std::vector<InternedString> &tags = allTags();
                        auto bits = std::make_unique<TagBits>( tags );
                        for( std::size_t i = 0; i < tags.size(); ++i )
                        {
                            TagSets::const_accessor accessor;
                            if( findTagSet( *this, tags[i], accessor ) )
                            {
                                bits->add( i, accessor->second );
                            }
                        }
                        bits->finish();
                        tagBitsCache = std::move( bits );
                        tagBitsMade.store( true, std::memory_order_release );
                    } );
    return tagsWritten.load( std::memory_order_acquire ) ? nullptr : tagBitsCache.get();
}

const TagBits *USDScene::IO::tagBitsIfMade() const
{
    if( !tagBitsMade.load( std::memory_order_acquire ) || tagsWritten.load( std::memory_order_acquire ) )
    {
        return nullptr;
    }
    return tagBitsCache.get();
}

bool USDScene::hasTag( const Name &name, int filter ) const
{
    // Answered from the file's bits once a reading of tags has made them;
    // one tag asked alone is not worth computing every tag's set for.
    std::size_t index = 0;
    if( const TagBits *bits = io->tagBitsIfMade(); bits && bits->indexOf( name, index ) )
    {
        TagBits::Words words;
        bits->match( location->prim.GetPath(), filter, words );
        return TagBits::has( words, index );
    }
    Path p;
    path( p );
    return matchTag( *io, name, p, filter );
}

void USDScene::readTags( NameList &tags, int filter ) const
{
    tags.clear();
    const std::vector<InternedString> &allTags = io->allTags();
    if( isRoot() )
    {
        // The root has no ancestors and carries no tag itself.
        if( filter & DescendantTag )
        {
            tags = allTags;
        }
        return;
    }
    if( const TagBits *bits = io->tagBits() )
    {
        TagBits::Words words;
        bits->match( location->prim.GetPath(), filter, words );
        for( std::size_t i = 0; i < bits->numTags(); ++i )
        {
            if( TagBits::has( words, i ) )
            {
                tags.push_back( allTags[i] );
            }
        }
        return;
    }
    // The location's path is made once for all the tags: making it costs
    // more than looking a tag up and matching it.
    Path p;
    path( p );
    for( const InternedString &tag : allTags )
    {
        if( matchTag( *io, tag, p, filter ) )
        {
            tags.push_back( tag );
        }
    }
}

void USDScene::writeTags( const NameList &tags )
{
    if( tags.empty() )
    {
        return;
    }
    // From now on the tags are answered from their sets, which hold what
    // is written.
    io->tagsWritten.store( true, std::memory_order_release );
    Path p;
    path( p );
    for( const Name &tag : tags )
    {
        IO::TagSets::accessor accessor;
        io->tagSets.insert( accessor, tag );
        accessor->second.addPath( p );
    }
}

USDScene::NameList USDScene::setNames( bool includeDescendantSets ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->setNames( includeDescendantSets );
    }
    return setNamesInternal( location->prim, includeDescendantSets );
}

PathMatcher USDScene::readSet( const Name &name, bool includeDescendantSets, const Tamrel::Canceller *canceller ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readSet( name, includeDescendantSets, canceller );
    }
    return readSetInternal( location->prim, TfToken( name.string() ), includeDescendantSets, canceller );
}

void USDScene::writeSet( const Name &name, const PathMatcher &set )
{
    if( io->layer )
    {
        io->editing();
        const SdfChangeBlock block;
        writeCollection( AuthoringAlgo::PrimTarget( io->layer, location->path ), TfToken( name.string() ), set,
                         ExistingCollection::Replace );
        return;
    }
    writeCollection( location->prim, TfToken( name.string() ), set, ExistingCollection::Replace );
}
