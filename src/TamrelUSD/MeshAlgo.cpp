#include "AuthoredProperties.h"

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshAlgo.h"
#include "TamrelScene/MeshPrimitive.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <string>
#include <utility>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

const char *const g_context = "USDScene";
const TfToken g_meshType( "Mesh" );
const std::string g_catmullClark( "catmullClark" );
const std::string g_linear( "linear" );
// The host has no holes of its own: the faces USD hides travel as this
// constant variable, and the writer turns it back into holeIndices.
const std::string g_holeIndices( "holeIndices" );

// Nor has it the subdivision rules or the double-sidedness USD's meshes
// carry: where authored they travel as constant variables of the
// attributes' names (the rules as tokens, read at the time; doubleSided,
// which USD reads at the default time only, as a bool), and the writer turns
// them back into the attributes.
const TfToken g_subdivisionRules[] = { UsdGeomTokens->interpolateBoundary,
                                       UsdGeomTokens->faceVaryingLinearInterpolation,
                                       UsdGeomTokens->triangleSubdivisionRule };

// Whether the mesh's attribute `name` has a value of its own.
bool authored( const UsdGeomMesh &mesh, const AuthoredProperties &properties, const TfToken &name )
{
    return properties.mayHaveOpinions( name ) && mesh.GetPrim().GetAttribute( name ).HasAuthoredValue();
}

void readSubdivisionRules( TamrelScene::MeshPrimitive *result, const UsdGeomMesh &mesh,
                           const AuthoredProperties &properties, UsdTimeCode time )
{
    for( const TfToken &name : g_subdivisionRules )
    {
        TfToken rule;
        if( authored( mesh, properties, name ) && properties.get( name, time, &rule ) )
        {
            result->variables[name.GetString()] = TamrelScene::PrimitiveVariable(
                TamrelScene::PrimitiveVariable::Constant, new Tamrel::InternedStringData( rule.GetString() ) );
        }
    }
    bool doubleSided = false;
    if( authored( mesh, properties, UsdGeomTokens->doubleSided ) &&
        properties.get( UsdGeomTokens->doubleSided, UsdTimeCode::Default(), &doubleSided ) )
    {
        result->variables[UsdGeomTokens->doubleSided.GetString()] = TamrelScene::PrimitiveVariable(
            TamrelScene::PrimitiveVariable::Constant, new Tamrel::BoolData( doubleSided ) );
    }
}

template<typename T>
VtArray<T> readArray( const AuthoredProperties &properties, const TfToken &name, UsdTimeCode time )
{
    // An unauthored or blocked attribute leaves the array empty.
    VtArray<T> result;
    properties.get( name, time, &result );
    return result;
}

TfToken readDefaultToken( const AuthoredProperties &properties, const TfToken &name )
{
    // Read at the default time on purpose: the scheme and the orientation
    // describe the mesh as a whole, and samples of them are not honoured.
    TfToken result;
    properties.get( name, UsdTimeCode::Default(), &result );
    return result;
}

void setCorners( TamrelScene::MeshPrimitive *mesh, const UsdGeomMesh &usdMesh, const AuthoredProperties &properties,
                 UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    const VtIntArray cornerIndices = readArray<int>( properties, UsdGeomTokens->cornerIndices, time );
    const VtFloatArray cornerSharpnesses = readArray<float>( properties, UsdGeomTokens->cornerSharpnesses, time );
    if( cornerIndices.empty() )
    {
        return;
    }

    Tamrel::IntVectorDataPtr ids = DataAlgo::fromUSD( cornerIndices );
    Tamrel::Canceller::check( canceller );
    Tamrel::FloatVectorDataPtr sharpnesses = DataAlgo::fromUSD( cornerSharpnesses );
    try
    {
        mesh->setCorners( ids, sharpnesses );
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        // Corners the host refuses (counts that differ, vertices the mesh
        // lacks) are dropped like unsupported creases: the rest of the mesh
        // is still worth having.
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring invalid corners on \"%1%\" (%2%)" ) % usdMesh.GetPath().GetString() %
                         e.what() );
    }
}

void setCreases( TamrelScene::MeshPrimitive *mesh, const UsdGeomMesh &usdMesh, const AuthoredProperties &properties,
                 UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    const VtIntArray creaseLengths = readArray<int>( properties, UsdGeomTokens->creaseLengths, time );
    const VtIntArray creaseIndices = readArray<int>( properties, UsdGeomTokens->creaseIndices, time );
    const VtFloatArray creaseSharpnesses = readArray<float>( properties, UsdGeomTokens->creaseSharpnesses, time );
    if( creaseLengths.empty() )
    {
        return;
    }

    // USD may give one sharpness per crease edge; the host holds one per
    // crease.
    if( creaseSharpnesses.size() != creaseLengths.size() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context, "Ignoring creases with varying sharpness" );
        return;
    }

    Tamrel::Canceller::check( canceller );
    Tamrel::IntVectorDataPtr lengths = DataAlgo::fromUSD( creaseLengths );
    Tamrel::Canceller::check( canceller );
    Tamrel::IntVectorDataPtr ids = DataAlgo::fromUSD( creaseIndices );
    Tamrel::Canceller::check( canceller );
    Tamrel::FloatVectorDataPtr sharpnesses = DataAlgo::fromUSD( creaseSharpnesses );
    try
    {
        mesh->setCreases( lengths, ids, sharpnesses );
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring invalid creases on \"%1%\" (%2%)" ) % usdMesh.GetPath().GetString() %
                         e.what() );
    }
}

void warnInvalidTopology( const UsdGeomMesh &mesh, const std::string &reason )
{
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                 boost::format( "Ignoring mesh \"%1%\" with invalid topology (%2%)" ) % mesh.GetPath().GetString() %
                     reason );
}

Tamrel::ObjectPtr readMesh( UsdGeomMesh &mesh, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    // Most of the schema's attributes are left unauthored: they are listed
    // once, not asked for one by one.
    const AuthoredProperties properties( mesh.GetPrim() );
    const TfToken subdivisionScheme = readDefaultToken( properties, UsdGeomTokens->subdivisionScheme );

    // USD's arrays go as soon as the host has its own: a large mesh does not
    // hold its topology twice while its primitive variables are read.
    Tamrel::Canceller::check( canceller );
    Tamrel::IntVectorDataPtr verticesPerFace =
        DataAlgo::fromUSD( readArray<int>( properties, UsdGeomTokens->faceVertexCounts, time ) );

    Tamrel::Canceller::check( canceller );
    Tamrel::IntVectorDataPtr vertexIds =
        DataAlgo::fromUSD( readArray<int>( properties, UsdGeomTokens->faceVertexIndices, time ) );

    // Damaged topology leaves this prim's object out, with a warning naming
    // it, and the rest of the file readable. The arrays are handed over, not
    // shared: the mesh keeps arrays it alone refers to instead of copying.
    TamrelScene::MeshPrimitivePtr result;
    try
    {
        result = new TamrelScene::MeshPrimitive( std::move( verticesPerFace ), std::move( vertexIds ), g_linear );
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        warnInvalidTopology( mesh, e.what() );
        return nullptr;
    }

    PrimitiveAlgo::Private::readPrimitiveVariables( UsdGeomPointBased( mesh ), properties, time, result.get(),
                                                    canceller );

    // Faces must index the points (a mesh without points indexes nothing to
    // check against). This is `UsdGeomMesh::ValidateTopology`'s check: the
    // mesh has already found the face sizes non-negative and adding up to
    // the ids, the ids non-negative and the largest of them, so what is left
    // is one comparison instead of another pass over every id.
    if( const auto *p = result->variableData<Tamrel::V3fVectorDataBase>( "P" ) )
    {
        const std::size_t numPoints = p->readable().size();
        if( result->numVertices() > numPoints )
        {
            warnInvalidTopology( mesh, ( boost::format( "vertex index %1% is past the %2% points" ) %
                                         ( result->numVertices() - 1 ) % numPoints )
                                           .str() );
            return nullptr;
        }
    }

    Tamrel::Canceller::check( canceller );
    const VtIntArray holeIndices = readArray<int>( properties, UsdGeomTokens->holeIndices, time );
    if( !holeIndices.empty() )
    {
        result->variables[g_holeIndices] = TamrelScene::PrimitiveVariable( TamrelScene::PrimitiveVariable::Constant,
                                                                           DataAlgo::fromUSD( holeIndices ) );
    }

    if( subdivisionScheme == UsdGeomTokens->catmullClark )
    {
        result->setInterpolation( g_catmullClark );
    }
    readSubdivisionRules( result.get(), mesh, properties, time );

    setCorners( result.get(), mesh, properties, time, canceller );
    setCreases( result.get(), mesh, properties, time, canceller );

    // Left out before the faces are turned, so that both hands leave out
    // the same variables with the same warning.
    PrimitiveAlgo::removeVariablesOfTheWrongSize( mesh.GetPrim(), result.get() );

    // The host only knows right-handed winding, so left-handed faces are
    // turned around, face-varying variables with them.
    if( readDefaultToken( properties, UsdGeomTokens->orientation ) == UsdGeomTokens->leftHanded )
    {
        TamrelScene::MeshAlgo::reverseWinding( result.get(), canceller );
    }

    return result;
}

void writeHoleIndices( const AuthoringAlgo::PrimTarget &target, const TamrelScene::PrimitiveVariable &variable,
                       UsdTimeCode time )
{
    const VtValue holeIndices = variable.data ? PrimitiveAlgo::toUSDExpanded( variable, true ) : VtValue();
    if( !holeIndices.IsHolding<VtIntArray>() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring \"%1%\" of \"%2%\": hole indices are face indices, ints" ) %
                         g_holeIndices % target.path().GetString() );
        return;
    }
    AuthoringAlgo::setAttribute( target, UsdGeomTokens->holeIndices, SdfValueTypeNames->IntArray, holeIndices, time );
}

// A rule's token: the text of string data of either kind.
bool ruleToken( const Tamrel::Data *data, TfToken &token )
{
    if( const auto *interned = Tamrel::runTimeCast<const Tamrel::InternedStringData>( data ) )
    {
        token = TfToken( interned->readable().string() );
        return true;
    }
    if( const auto *string = Tamrel::runTimeCast<const Tamrel::StringData>( data ) )
    {
        token = TfToken( string->readable() );
        return true;
    }
    return false;
}

// The variables that stand for the mesh attributes the host has no members
// for; false for any other name.
bool writeMeshAttribute( const AuthoringAlgo::PrimTarget &target, const std::string &name,
                         const TamrelScene::PrimitiveVariable &variable, UsdTimeCode time )
{
    const auto warn = [&]( const char *expected )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring \"%1%\" of \"%2%\": %3%" ) % name % target.path().GetString() %
                         expected );
    };
    if( name == UsdGeomTokens->doubleSided.GetString() )
    {
        const auto *value = Tamrel::runTimeCast<const Tamrel::BoolData>( variable.data.get() );
        if( !value || variable.interpolation != TamrelScene::PrimitiveVariable::Constant )
        {
            warn( "double-sidedness is one bool" );
            return true;
        }
        // Uniform: USD reads it at the default time only.
        AuthoringAlgo::setAttribute( target, UsdGeomTokens->doubleSided, SdfValueTypeNames->Bool,
                                     VtValue( value->readable() ), UsdTimeCode::Default(), SdfVariabilityUniform );
        return true;
    }
    for( const TfToken &rule : g_subdivisionRules )
    {
        if( name != rule.GetString() )
        {
            continue;
        }
        TfToken token;
        if( variable.interpolation != TamrelScene::PrimitiveVariable::Constant ||
            !ruleToken( variable.data.get(), token ) )
        {
            warn( "a subdivision rule is one token" );
            return true;
        }
        AuthoringAlgo::setAttribute( target, rule, SdfValueTypeNames->Token, VtValue( token ), time );
        return true;
    }
    return false;
}

void setInts( const AuthoringAlgo::PrimTarget &target, const TfToken &name, const Tamrel::Data *data, UsdTimeCode time )
{
    AuthoringAlgo::setAttribute( target, name, SdfValueTypeNames->IntArray, DataAlgo::toUSD( data ), time );
}

void setFloats( const AuthoringAlgo::PrimTarget &target, const TfToken &name, const Tamrel::Data *data,
                UsdTimeCode time )
{
    AuthoringAlgo::setAttribute( target, name, SdfValueTypeNames->FloatArray, DataAlgo::toUSD( data ), time );
}

bool writeMesh( const TamrelScene::MeshPrimitive *mesh, const AuthoringAlgo::PrimTarget &target, UsdTimeCode time )
{
    if( !AuthoringAlgo::definePrim( target, g_meshType ) )
    {
        // USD has said why (an invalid path or an expired stage); there is
        // nothing to author on.
        return false;
    }

    setInts( target, UsdGeomTokens->faceVertexCounts, mesh->verticesPerFace(), time );
    setInts( target, UsdGeomTokens->faceVertexIndices, mesh->vertexIds(), time );

    // A default value: the scheme is not something that animates.
    AuthoringAlgo::setAttribute(
        target, UsdGeomTokens->subdivisionScheme, SdfValueTypeNames->Token,
        VtValue( mesh->interpolation() == g_catmullClark ? UsdGeomTokens->catmullClark : UsdGeomTokens->none ),
        UsdTimeCode::Default(), SdfVariabilityUniform );

    if( !mesh->cornerIds()->readable().empty() )
    {
        setInts( target, UsdGeomTokens->cornerIndices, mesh->cornerIds(), time );
        setFloats( target, UsdGeomTokens->cornerSharpnesses, mesh->cornerSharpnesses(), time );
    }

    if( !mesh->creaseLengths()->readable().empty() )
    {
        setInts( target, UsdGeomTokens->creaseLengths, mesh->creaseLengths(), time );
        setInts( target, UsdGeomTokens->creaseIndices, mesh->creaseIds(), time );
        setFloats( target, UsdGeomTokens->creaseSharpnesses, mesh->creaseSharpnesses(), time );
    }

    const PrimitiveAlgo::VariableNames variableNames( mesh->variables, target );
    for( const auto &[name, variable] : mesh->variables )
    {
        if( name == g_holeIndices )
        {
            writeHoleIndices( target, variable, time );
            continue;
        }
        if( writeMeshAttribute( target, name, variable, time ) )
        {
            continue;
        }
        PrimitiveAlgo::writePrimitiveVariable( variableNames( name ), variable, target,
                                               PrimitiveAlgo::Rules::PointBased, time );
    }

    return true;
}

bool meshMightBeTimeVarying( UsdGeomMesh &mesh )
{
    return mesh.GetSubdivisionSchemeAttr().ValueMightBeTimeVarying() ||
           mesh.GetFaceVertexCountsAttr().ValueMightBeTimeVarying() ||
           mesh.GetFaceVertexIndicesAttr().ValueMightBeTimeVarying() ||
           mesh.GetCornerIndicesAttr().ValueMightBeTimeVarying() ||
           mesh.GetCornerSharpnessesAttr().ValueMightBeTimeVarying() ||
           mesh.GetCreaseLengthsAttr().ValueMightBeTimeVarying() ||
           mesh.GetCreaseIndicesAttr().ValueMightBeTimeVarying() ||
           mesh.GetCreaseSharpnessesAttr().ValueMightBeTimeVarying() ||
           mesh.GetHoleIndicesAttr().ValueMightBeTimeVarying() ||
           mesh.GetInterpolateBoundaryAttr().ValueMightBeTimeVarying() ||
           mesh.GetFaceVaryingLinearInterpolationAttr().ValueMightBeTimeVarying() ||
           mesh.GetTriangleSubdivisionRuleAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( mesh ) );
}

const ObjectAlgo::ReaderDescription<UsdGeomMesh> g_meshReaderDescription( TfToken( "Mesh" ), readMesh,
                                                                          meshMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::MeshPrimitive> g_meshWriterDescription( writeMesh );

} // namespace
