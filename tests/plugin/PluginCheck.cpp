// USD's own tools see the scene-cache format: this program links USD only,
// and finds the format through USD's plug-in registry, which loads the
// library when the format is first needed.
//
// Without arguments it writes a USD layer as a scene cache, opens the scene
// cache as a layer, exports that to USD text, and then runs itself again as
// a fresh process ("compare <directory>") that reads the text and the scene
// cache and finds them equal. Every USD diagnostic counts as a failure.

#include "ProgramExit.h"

#include <pxr/base/plug/plugin.h>
#include <pxr/base/plug/registry.h>
#include <pxr/base/tf/diagnosticMgr.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

int g_failures = 0;

void check( bool condition, const std::string &what )
{
    if( !condition )
    {
        std::cout << "FAILED: " << what << std::endl;
        ++g_failures;
    }
}

// Counts USD's warnings and statuses; errors are held by a mark.
class Diagnostics : public TfDiagnosticMgr::Delegate
{
  public:
    Diagnostics() { TfDiagnosticMgr::GetInstance().AddDelegate( this ); }
    ~Diagnostics() override { TfDiagnosticMgr::GetInstance().RemoveDelegate( this ); }

    void IssueError( const TfError & ) override {}
    void IssueFatalError( const TfCallContext &, const std::string & ) override {}
    void IssueStatus( const TfStatus &status ) override { report( "status", status.GetCommentary() ); }
    void IssueWarning( const TfWarning &warning ) override { report( "warning", warning.GetCommentary() ); }

    // Fails for every diagnostic so far, and clears them.
    void checkClean( const std::string &when )
    {
        for( const TfError &e : m_errors )
        {
            report( "error", e.GetCommentary() );
        }
        m_errors.Clear();
        check( m_count == 0, "no USD diagnostics " + when );
        m_count = 0;
    }

  private:
    void report( const char *kind, const std::string &text )
    {
        // Not the words the test's output is searched for: the count fails
        // the run, the text says why.
        std::cout << "USD " << kind << " (" << text << ")" << std::endl;
        ++m_count;
    }

    TfErrorMark m_errors;
    int m_count = 0;
};

const char *const g_shot = R"(#usda 1.0
(
    endTimeCode = 24
    startTimeCode = 0
    timeCodesPerSecond = 24
)

def Xform "world" (
    prepend apiSchemas = ["CollectionAPI:hero"]
)
{
    uniform token collection:hero:expansionRule = "explicitOnly"
    rel collection:hero:includes = </world/mesh>
    double3 xformOp:translate.timeSamples = {
        0: (0, 0, 0),
        24: (2, 0, 0),
    }
    uniform token[] xformOpOrder = ["xformOp:translate"]

    def Mesh "mesh"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points.timeSamples = {
            0: [(0, 0, 0), (1, 0, 0), (0, 1, 0)],
            24: [(0, 0, 1), (1, 0, 1), (0, 1, 1)],
        }
        float[] primvars:heat = [1, 2, 3] (
            interpolation = "vertex"
        )
        uniform token subdivisionScheme = "none"
    }
}
)";

// The value of `field` at `path`, or the schema's fallback when it has none.
// USD text lists properties by name, whatever their order in the layer
// written, so they are compared as a set.
VtValue fieldValue( const SdfLayerHandle &layer, const SdfPath &path, const TfToken &field )
{
    VtValue v = layer->GetField( path, field );
    if( field == SdfChildrenKeys->PropertyChildren && v.IsHolding<std::vector<TfToken>>() )
    {
        std::vector<TfToken> names = v.UncheckedGet<std::vector<TfToken>>();
        std::sort( names.begin(), names.end(), TfTokenFastArbitraryLessThan() );
        v = VtValue::Take( names );
    }
    return v.IsEmpty() ? layer->GetSchema().GetFallback( field ) : v;
}

// USD's text reader makes a spec, listed in the relationship's target
// children, for every target it reads; layers whose relationships are
// authored through USD's API (and the scene-cache layer) hold the targets in
// the relationship's list op only. Both say the same targets.
bool isTextReadersTargetSpec( const SdfPath &p )
{
    return p.IsTargetPath();
}

// Spec by spec and field by field, every sample value included.
void checkEqualLayers( const SdfLayerHandle &a, const SdfLayerHandle &b )
{
    std::set<SdfPath> pathsA, pathsB;
    const auto collect = []( std::set<SdfPath> &paths )
    {
        return [&paths]( const SdfPath &p )
        {
            if( !isTextReadersTargetSpec( p ) )
            {
                paths.insert( p );
            }
        };
    };
    a->Traverse( SdfPath::AbsoluteRootPath(), collect( pathsA ) );
    b->Traverse( SdfPath::AbsoluteRootPath(), collect( pathsB ) );
    check( pathsA == pathsB, "the same specs" );
    check( pathsA.size() > 10, "a layer with the shot's specs" );
    for( const SdfPath &p : pathsA )
    {
        if( !pathsB.count( p ) )
        {
            continue;
        }
        check( a->GetSpecType( p ) == b->GetSpecType( p ), "the same spec type at " + p.GetString() );
        std::set<TfToken> fields;
        for( const TfToken &f : a->ListFields( p ) )
        {
            fields.insert( f );
        }
        for( const TfToken &f : b->ListFields( p ) )
        {
            fields.insert( f );
        }
        fields.erase( SdfChildrenKeys->RelationshipTargetChildren );
        for( const TfToken &f : fields )
        {
            check( fieldValue( a, p, f ) == fieldValue( b, p, f ), "equal " + f.GetString() + " at " + p.GetString() +
                                                                       ": " + TfStringify( fieldValue( a, p, f ) ) +
                                                                       " and " + TfStringify( fieldValue( b, p, f ) ) );
        }
    }
}

int writeAndExport( const std::string &self )
{
    Diagnostics diagnostics;
    const PlugPluginPtr plugin = PlugRegistry::GetInstance().GetPluginWithName( "TamrelUSD" );
    check( bool( plugin ), "the plug-in is registered from the plug-in path" );
    check( plugin && !plugin->IsLoaded(), "the plug-in is not loaded before its format is needed" );

    const SdfFileFormatConstPtr format = SdfFileFormat::FindByExtension( "scc" );
    check( bool( format ), "a file format for \"scc\"" );
    check( plugin && plugin->IsLoaded(), "the plug-in is loaded by the registry" );
    diagnostics.checkClean( "when loading the plug-in" );
    if( g_failures )
    {
        return 1;
    }

    char pattern[] = "/tmp/TamrelUSDPluginCheckXXXXXX";
    const std::filesystem::path dir = ::mkdtemp( pattern );
    const std::string scc = ( dir / "shot.scc" ).string();
    const std::string usda = ( dir / "shot.usda" ).string();

    const SdfLayerRefPtr shot = SdfLayer::CreateAnonymous( "shot.usda" );
    check( shot->ImportFromString( g_shot ), "the shot reads" );
    check( shot->Export( scc ), "the shot is written as a scene cache" );

    {
        const SdfLayerRefPtr cache = SdfLayer::FindOrOpen( scc );
        check( bool( cache ), "the scene cache opens as a layer" );
        check( cache && cache->GetFileFormat() == format, "in the scene-cache format" );
        check( cache && cache->Export( usda ), "the scene cache is exported as USD text" );

        const UsdStageRefPtr stage = UsdStage::Open( scc );
        check( bool( stage ), "the scene cache opens as a stage" );
        if( stage )
        {
            const UsdPrim mesh = stage->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/world/mesh" ) );
            check( mesh.GetTypeName() == TfToken( "Mesh" ), "the mesh is a mesh" );
            VtArray<GfVec3f> points;
            check( mesh.GetAttribute( TfToken( "points" ) ).Get( &points, 12 ) && points.size() == 3 &&
                       points[1] == GfVec3f( 1, 0, 0.5f ),
                   "the mesh's points between samples" );
        }
    }
    diagnostics.checkClean( "when writing and reading" );

    const std::string command = "'" + self + "' compare '" + dir.string() + "'";
    check( std::system( command.c_str() ) == 0, "a fresh process reads the exported layer back equal" );
    std::filesystem::remove_all( dir );
    return g_failures ? 1 : 0;
}

int compare( const std::string &dir )
{
    Diagnostics diagnostics;
    const SdfLayerRefPtr text = SdfLayer::FindOrOpen( dir + "/shot.usda" );
    const SdfLayerRefPtr cache = SdfLayer::FindOrOpen( dir + "/shot.scc" );
    check( text && cache, "both layers open" );
    if( text && cache )
    {
        check( text->GetFileFormat()->GetFormatId() == TfToken( "usda" ), "the text layer is USD text" );
        checkEqualLayers( text, cache );
    }
    diagnostics.checkClean( "when reading back" );
    return g_failures ? 1 : 0;
}

} // namespace

int main( int argc, char **argv )
{
    if( argc == 3 && std::string( argv[1] ) == "compare" )
    {
        TamrelTest::endProgram( compare( argv[2] ) );
    }
    const int result = writeAndExport( std::filesystem::read_symlink( "/proc/self/exe" ).string() );
    std::cout << ( result ? "The plug-in check failed" : "The plug-in works in a stock USD program" ) << std::endl;
    TamrelTest::endProgram( result );
}
