// Attribute and variable names USD cannot hold ("user:a b", a variable
// "a b"), in a scene cache written through the host: every path that brings
// them into USD renames them as it renames locations, with a warning, keeps
// names that meet once renamed apart, and keeps every value. The reference
// is the host's own reading of the cache, against USD's reading of what each
// path made.
#include "MessageCapture.h"
#include "ToolRunner.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneCache.h"

#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace ToolTest;
using namespace TamrelScene;
PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

const double g_fps = 24.0;
const std::vector<double> g_frames = { 1.0, 2.0 };

// Valid names beside the invalid ones they meet once made valid, in the
// order the host writes them (a renamed name may come first).
const std::vector<std::string> g_attributeNames = { "user:a b", "user:a_b", "user:1x", "user:ok",
                                                    "user:a-b", "user:",    "user::x" };
const std::vector<std::string> g_variableNames = { "a b", "a_b", "1x", "ok", "a-b", "primvars:c d", "c_d" };

// A value of its own for every name and frame, so that a value read under
// another's name, or at another time, shows.
float valueOf( std::size_t i, double frame )
{
    return float( i + 1 ) + 100.0f * float( frame );
}

void writeCache( const std::string &fileName )
{
    SceneCachePtr root = new SceneCache( fileName, Tamrel::IndexedIO::Write );
    root->setFrameRate( float( g_fps ) );
    SceneInterfacePtr a = root->createChild( "a" );
    SceneInterfacePtr m = a->createChild( "m" );
    for( double frame : g_frames )
    {
        for( std::size_t i = 0; i < g_attributeNames.size(); ++i )
        {
            Tamrel::FloatDataPtr v = new Tamrel::FloatData( valueOf( i, frame ) );
            a->writeAttribute( g_attributeNames[i], v.get(), frame / g_fps );
        }
        Tamrel::V3fVectorDataPtr p = new Tamrel::V3fVectorData(
            std::vector<Imath::V3f>{ { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 } }, Tamrel::GeometricData::Point );
        MeshPrimitivePtr mesh = new MeshPrimitive( new Tamrel::IntVectorData( { 3 } ),
                                                   new Tamrel::IntVectorData( { 0, 1, 2 } ), "linear", p );
        for( std::size_t i = 0; i < g_variableNames.size(); ++i )
        {
            mesh->variables[g_variableNames[i]] =
                PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( valueOf( i, frame ) ) );
        }
        m->writeObject( mesh.get(), frame / g_fps );
    }
}

// What the host reads of the cache: the attributes of /a and the variables
// of /a/m, by name, at every frame.
struct HostValues
{
    std::map<std::string, std::vector<float>> attributes;
    std::map<std::string, std::vector<float>> variables;
};

HostValues hostValues( const std::string &fileName )
{
    HostValues result;
    const ConstSceneInterfacePtr root = new SceneCache( fileName, Tamrel::IndexedIO::Read );
    const ConstSceneInterfacePtr a = root->child( "a" );
    const ConstSceneInterfacePtr m = a->child( "m" );
    SceneInterface::NameList names;
    a->attributeNames( names );
    for( double frame : g_frames )
    {
        for( const auto &name : names )
        {
            const Tamrel::ConstObjectPtr value = a->readAttribute( name, frame / g_fps );
            const auto *v = Tamrel::runTimeCast<const Tamrel::FloatData>( value.get() );
            result.attributes[name.string()].push_back( v ? v->readable() : -1.0f );
        }
        const Tamrel::ConstObjectPtr object = m->readObject( frame / g_fps );
        const auto *mesh = Tamrel::runTimeCast<const MeshPrimitive>( object.get() );
        if( !mesh )
        {
            ADD_FAILURE() << "no mesh at frame " << frame;
            continue;
        }
        for( const auto &[name, variable] : mesh->variables )
        {
            if( const auto *v = Tamrel::runTimeCast<const Tamrel::FloatData>( variable.data.get() ) )
            {
                result.variables[name].push_back( v->readable() );
            }
        }
    }
    return result;
}

// The renamings `text` reports with `pattern` (two groups: the host name,
// what it became), by host name.
std::map<std::string, std::string> renamings( const std::string &text, const std::string &pattern )
{
    std::map<std::string, std::string> result;
    const std::regex re( pattern );
    for( auto it = std::sregex_iterator( text.begin(), text.end(), re ); it != std::sregex_iterator(); ++it )
    {
        EXPECT_TRUE( result.emplace( ( *it )[1].str(), ( *it )[2].str() ).second )
            << "renamed twice: " << ( *it )[1].str();
    }
    return result;
}

std::string joined( const std::vector<std::string> &lines )
{
    std::ostringstream out;
    for( const std::string &line : lines )
    {
        out << line << "\n";
    }
    return out.str();
}

// The USD name each host name is read back under: the one its warning
// gives, or its own. Names valid as they stand are kept unless a warning
// says otherwise, no two host names share one, and every name USD takes.
std::map<std::string, std::string> usdNames( const std::map<std::string, std::vector<float>> &host,
                                             const std::map<std::string, std::string> &renamed,
                                             const std::string &prefix )
{
    std::map<std::string, std::string> result;
    std::set<std::string> used;
    for( const auto &entry : host )
    {
        const auto it = renamed.find( entry.first );
        const std::string name = it != renamed.end() ? it->second : prefix + entry.first;
        EXPECT_TRUE( SdfPath::IsValidNamespacedIdentifier( name ) ) << name;
        EXPECT_TRUE( used.insert( name ).second ) << entry.first << " meets another name as " << name;
        if( it == renamed.end() )
        {
            EXPECT_TRUE( SdfPath::IsValidNamespacedIdentifier( entry.first ) )
                << entry.first << " kept a name USD cannot hold, without a warning";
        }
        result[entry.first] = name;
    }
    return result;
}

// Every host variable is a primvar of `prim` under its USD name, holding the
// host's value at every frame, and the prim has no other primvar of them.
void expectPrimvars( const UsdPrim &prim, const HostValues &host, const std::map<std::string, std::string> &names )
{
    ASSERT_TRUE( prim );
    const UsdGeomPrimvarsAPI primvars( prim );
    for( const auto &[hostName, values] : host.variables )
    {
        const std::string &name = names.at( hostName );
        const UsdGeomPrimvar primvar = primvars.GetPrimvar( TfToken( name ) );
        ASSERT_TRUE( primvar ) << hostName << " as " << name;
        for( std::size_t f = 0; f < g_frames.size(); ++f )
        {
            VtValue value;
            ASSERT_TRUE( primvar.ComputeFlattened( &value, UsdTimeCode( g_frames[f] ) ) ) << name;
            ASSERT_TRUE( value.IsHolding<float>() ) << name << " holds " << value;
            EXPECT_EQ( value.UncheckedGet<float>(), values[f] ) << hostName << " as " << name << " at " << g_frames[f];
        }
    }
    std::size_t floatPrimvars = 0;
    for( const UsdGeomPrimvar &primvar : primvars.GetAuthoredPrimvars() )
    {
        floatPrimvars += primvar.GetTypeName() == SdfValueTypeNames->Float;
    }
    EXPECT_EQ( floatPrimvars, host.variables.size() );
}

class AttributeNames : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        writeCache( m_cache );
        m_host = hostValues( m_cache );
        // The fixture holds what it means to: every name, every frame.
        ASSERT_EQ( m_host.attributes.size(), g_attributeNames.size() );
        ASSERT_EQ( m_host.variables.size(), g_variableNames.size() );
    }

    TempDir m_dir;
    const std::string m_cache = m_dir.file( "names.scc" );
    HostValues m_host;
};

TEST_F( AttributeNames, ConvertRenamesWhatUSDCannotHoldAndKeepsEveryValue )
{
    const std::string out = m_dir.file( "names.usda" );
    const ToolResult result = runTool( { "convert", m_cache, out } );
    ASSERT_EQ( result.status, 0 ) << result.err;

    const auto attributes =
        usdNames( m_host.attributes,
                  renamings( result.err, "\"([^\"]*)\" (?:is not a valid USD attribute name|was taken by an attribute "
                                         "renamed before it): written as \"/a\\.([^\"]*)\"" ),
                  "" );
    const auto variables =
        usdNames( m_host.variables,
                  renamings( result.err,
                             "\"([^\"]*)\" is not a valid USD primvar name: written as \"/a/m\\.primvars:([^\"]*)\"" ),
                  "" );

    const UsdStageRefPtr stage = UsdStage::Open( out );
    ASSERT_TRUE( stage );
    const UsdPrim a = stage->GetPrimAtPath( SdfPath( "/a" ) );
    ASSERT_TRUE( a );
    for( const auto &[hostName, values] : m_host.attributes )
    {
        const UsdAttribute attribute = a.GetAttribute( TfToken( attributes.at( hostName ) ) );
        ASSERT_TRUE( attribute ) << hostName << " as " << attributes.at( hostName );
        for( std::size_t f = 0; f < g_frames.size(); ++f )
        {
            float value = 0;
            ASSERT_TRUE( attribute.Get( &value, UsdTimeCode( g_frames[f] ) ) );
            EXPECT_EQ( value, values[f] ) << hostName << " at " << g_frames[f];
        }
    }
    EXPECT_EQ(
        a.GetAuthoredProperties( []( const TfToken &name ) { return TfStringStartsWith( name, "user:" ); } ).size(),
        m_host.attributes.size() );

    std::map<std::string, std::string> primvarNames;
    for( const auto &[hostName, name] : variables )
    {
        // A host name in the primvars namespace names the primvar itself.
        primvarNames[hostName] = TfStringStartsWith( name, "primvars:" ) ? name : "primvars:" + name;
    }
    expectPrimvars( stage->GetPrimAtPath( SdfPath( "/a/m" ) ), m_host, primvarNames );
}

TEST_F( AttributeNames, TheSceneCacheLayerRenamesVariablesAndServesTheirValues )
{
    std::map<std::string, std::string> names;
    {
        TestSupport::MessageCapture messages;
        const UsdStageRefPtr stage = UsdStage::Open( m_cache );
        ASSERT_TRUE( stage );
        const std::map<std::string, std::string> renamed = renamings(
            joined( messages.warnings( "SceneCacheData::loadPrimVars" ) ),
            "Primitive Variable \"([^\"]*)\" at location \"/__TAMRELUSD_ROOT/a/m\" has no valid USD property name; "
            "it is presented as \"([^\"]*)\"" );
        std::map<std::string, std::string> primvarNames;
        for( const auto &entry : m_host.variables )
        {
            primvarNames[entry.first] = TfStringStartsWith( entry.first, "primvars:" ) ? "" : "primvars:";
        }
        for( const auto &[hostName, prefix] : primvarNames )
        {
            const auto it = renamed.find( hostName );
            names[hostName] = it != renamed.end() ? it->second : prefix + hostName;
        }
        usdNames( m_host.variables, renamed, "" );
        std::set<std::string> distinct;
        for( const auto &entry : names )
        {
            EXPECT_TRUE( distinct.insert( entry.second ).second ) << entry.second;
        }
        expectPrimvars( stage->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/a/m" ) ), m_host, names );
    }

    // Exported back to a scene cache, the layer's variables are the host's
    // under the names the layer gave them, with the same values.
    const std::string back = m_dir.file( "back.scc" );
    const ToolResult result = runTool( { "layer", m_cache, back } );
    ASSERT_EQ( result.status, 0 ) << result.err;
    const HostValues exported = hostValues( back );
    EXPECT_EQ( exported.variables.size(), m_host.variables.size() );
    for( const auto &[hostName, values] : m_host.variables )
    {
        const std::string &name = names.at( hostName );
        const std::string exportedName = name.substr( std::string( "primvars:" ).size() );
        const auto it = exported.variables.find( exportedName );
        ASSERT_NE( it, exported.variables.end() ) << hostName << " as " << exportedName;
        EXPECT_EQ( it->second, values ) << hostName;
    }
}

} // namespace
