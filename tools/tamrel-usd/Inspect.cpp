/*
 * Prints a scene either as an indented listing or as a JSON document. Both ways open the file,
 * start an error capture and let `SceneWalk::walk` call back for each location; a location that
 * cannot be read, or an error still captured after the walk, becomes a `Failure`. `list` writes to
 * the stream as it walks, so a failure can follow lines already printed. `dump` has `locationJson`
 * and its helpers build one object per location, stages their text, and writes it out only after
 * the walk and the error check have passed.
 */
#include "Inspect.h"

#include "DataJson.h"
#include "Diagnostics.h"
#include "SceneFiles.h"
#include "SceneWalk.h"
#include "StagedOutput.h"
#include "Text.h"
#include "ToolError.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/PathMatcher.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SpherePrimitive.h"

#include <Imath/ImathBox.h>

#include <algorithm>

using namespace TamrelUSDTool;
using Json = DataJson::Json;
using Name = TamrelScene::SceneInterface::Name;
using NameList = TamrelScene::SceneInterface::NameList;

namespace
{

// A tag "ObjectType:MeshPrimitive" gives the type name "MeshPrimitive".
const std::string g_objectTypeTagPrefix = "ObjectType:";

// The type name of the location's object, without reading it when the
// scene says it in a tag (scene caches do).
std::string objectTypeName( const TamrelScene::SceneInterface &location )
{
    if( !location.hasObject() )
    {
        return std::string();
    }
    NameList tags;
    location.readTags( tags, TamrelScene::SceneInterface::LocalTag );
    for( const Name &tag : tags )
    {
        // A tag shorter than the prefix compares as unequal, so `substr` is reached only with the
        // whole prefix present. The first match wins.
        if( tag.string().compare( 0, g_objectTypeTagPrefix.size(), g_objectTypeTagPrefix ) == 0 )
        {
            return tag.string().substr( g_objectTypeTagPrefix.size() );
        }
    }
    // Without such a tag the whole object is read just for its type name, which can be slow for
    // heavy geometry. The time is fixed at 0, as a listing has no time option.
    const Tamrel::ConstObjectPtr object = location.readObject( 0.0 );
    return object ? object->typeName() : std::string();
}

const char *interpolationName( TamrelScene::PrimitiveVariable::Interpolation interpolation )
{
    switch( interpolation )
    {
    case TamrelScene::PrimitiveVariable::Constant:
        return "Constant";
    case TamrelScene::PrimitiveVariable::Uniform:
        return "Uniform";
    case TamrelScene::PrimitiveVariable::Vertex:
        return "Vertex";
    case TamrelScene::PrimitiveVariable::Varying:
        return "Varying";
    case TamrelScene::PrimitiveVariable::FaceVarying:
        return "FaceVarying";
    case TamrelScene::PrimitiveVariable::Invalid:
        break;
    }
    // Reached for `Invalid` and for any value outside the enumeration; a new enumerator needs a
    // case above or it is reported as invalid.
    return "Invalid";
}

// Names the basis by comparing it with the four standard ones; a basis equal to none of them, such
// as a custom matrix, is "other".
const char *basisName( const Tamrel::CubicBasisf &basis )
{
    if( basis == Tamrel::CubicBasisf::linear() )
    {
        return "linear";
    }
    if( basis == Tamrel::CubicBasisf::bezier() )
    {
        return "bezier";
    }
    if( basis == Tamrel::CubicBasisf::bSpline() )
    {
        return "bSpline";
    }
    if( basis == Tamrel::CubicBasisf::catmullRom() )
    {
        return "catmullRom";
    }
    return "other";
}

const char *filmFitName( TamrelScene::Camera::FilmFit filmFit )
{
    switch( filmFit )
    {
    case TamrelScene::Camera::Horizontal:
        return "Horizontal";
    case TamrelScene::Camera::Vertical:
        return "Vertical";
    case TamrelScene::Camera::Fit:
        return "Fit";
    case TamrelScene::Camera::Fill:
        return "Fill";
    case TamrelScene::Camera::Distort:
        return "Distort";
    }
    // Reached only for a value outside the enumeration, which is shown as "Horizontal".
    return "Horizontal";
}

// A pair as a two-element array, also for pairs that are not positions: the clipping planes and
// the shutter are written as [x, y] too.
Json vector2( const Imath::V2f &v )
{
    return Json::array( { DataJson::shortest( v.x ), DataJson::shortest( v.y ) } );
}

// An array member of an object: its count, or its values; a missing array
// counts as empty.
Json arrayField( const Tamrel::Data *data, bool values )
{
    if( !data )
    {
        // The same kind of value as for an array that is present, so a reader of the document need
        // not handle null here.
        return values ? Json::array() : Json( 0 );
    }
    return DataJson::value( data, values );
}

// One entry per variable, keyed by its name. A variable without data, or without indices, still
// gets its entry, with null in the fields that do not apply.
Json variablesJson( const TamrelScene::Primitive &primitive, bool values )
{
    Json result = Json::object();
    for( const auto &[name, variable] : primitive.variables )
    {
        Json v = Json::object();
        v["interpolation"] = interpolationName( variable.interpolation );
        // Both arms are wrapped in `Json`, because the conditional operator needs a common type
        // for a string and a null.
        v["type"] = variable.data ? Json( variable.data->typeName() ) : Json( nullptr );
        v["interpretation"] =
            DataJson::isGeometric( variable.data.get() )
                ? Json( DataJson::interpretationName( Tamrel::getGeometricInterpretation( variable.data.get() ) ) )
                : Json( nullptr );
        v["size"] = DataJson::size( variable.data.get() );
        // The number of indices, apart from the "size" of the data: a variable with six indices
        // has 6 here, however few values they share.
        v["indices"] = variable.indices ? Json( variable.indices->readable().size() ) : Json( nullptr );
        // The full arrays are added beside the counts, whereas `arrayField` puts the values in
        // place of the count.
        if( values )
        {
            v["values"] = DataJson::value( variable.data.get(), true );
            v["indexValues"] = variable.indices ? DataJson::value( variable.indices.get(), true ) : Json( nullptr );
        }
        result[name] = std::move( v );
    }
    return result;
}

// Writes the type and the variables for any object, then the fields of the first class below that
// the object casts to. An object of another class is not an error: it is shown with its type and
// variables alone.
Json objectJson( const Tamrel::Object &object, bool values )
{
    Json result = Json::object();
    result["type"] = object.typeName();
    const auto *primitive = Tamrel::runTimeCast<const TamrelScene::Primitive>( &object );
    // An object that is no primitive gets an empty object here, so the key is present for all
    // types.
    result["variables"] = primitive ? variablesJson( *primitive, values ) : Json::object();
    if( const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( &object ) )
    {
        result["interpolation"] = mesh->interpolation();
        result["verticesPerFace"] = arrayField( mesh->verticesPerFace(), values );
        result["vertexIds"] = arrayField( mesh->vertexIds(), values );
        result["creaseLengths"] = arrayField( mesh->creaseLengths(), values );
        result["creaseIds"] = arrayField( mesh->creaseIds(), values );
        result["creaseSharpnesses"] = arrayField( mesh->creaseSharpnesses(), values );
        result["cornerIds"] = arrayField( mesh->cornerIds(), values );
        result["cornerSharpnesses"] = arrayField( mesh->cornerSharpnesses(), values );
    }
    else if( const auto *curves = Tamrel::runTimeCast<const TamrelScene::CurvesPrimitive>( &object ) )
    {
        result["verticesPerCurve"] = arrayField( curves->verticesPerCurve(), values );
        result["basis"] = basisName( curves->basis() );
        result["periodic"] = curves->periodic();
    }
    else if( const auto *points = Tamrel::runTimeCast<const TamrelScene::PointsPrimitive>( &object ) )
    {
        // A plain count whether or not `values` is set; the points' data appears among the
        // variables.
        result["numPoints"] = points->getNumPoints();
    }
    else if( const auto *sphere = Tamrel::runTimeCast<const TamrelScene::SpherePrimitive>( &object ) )
    {
        result["radius"] = DataJson::shortest( sphere->radius() );
        result["zMin"] = DataJson::shortest( sphere->zMin() );
        result["zMax"] = DataJson::shortest( sphere->zMax() );
        result["thetaMax"] = DataJson::shortest( sphere->thetaMax() );
    }
    else if( const auto *camera = Tamrel::runTimeCast<const TamrelScene::Camera>( &object ) )
    {
        result["projection"] = camera->getProjection();
        result["aperture"] = vector2( camera->getAperture() );
        result["apertureOffset"] = vector2( camera->getApertureOffset() );
        result["focalLength"] = DataJson::shortest( camera->getFocalLength() );
        result["focalLengthWorldScale"] = DataJson::shortest( camera->getFocalLengthWorldScale() );
        result["clippingPlanes"] = vector2( camera->getClippingPlanes() );
        result["fStop"] = DataJson::shortest( camera->getFStop() );
        result["focusDistance"] = DataJson::shortest( camera->getFocusDistance() );
        result["shutter"] = vector2( camera->getShutter() );
        const Imath::V2i resolution = camera->getResolution();
        // Whole numbers, so they are written directly, without `DataJson::shortest`.
        result["resolution"] = Json::array( { resolution.x, resolution.y } );
        result["pixelAspectRatio"] = DataJson::shortest( camera->getPixelAspectRatio() );
        result["filmFit"] = filmFitName( camera->getFilmFit() );
    }
    return result;
}

Json boundJson( const TamrelScene::SceneInterface &location, double time )
{
    if( !location.hasBound() )
    {
        return nullptr;
    }
    const Imath::Box3d bound = location.readBound( time );
    // An empty Imath box has its minimum above its maximum, at the limits of the number type; null
    // is clearer than those numbers, and is also what a location without a bound gets.
    if( bound.isEmpty() )
    {
        return nullptr;
    }
    Json result = Json::object();
    result["min"] = Json::array( { bound.min.x, bound.min.y, bound.min.z } );
    result["max"] = Json::array( { bound.max.x, bound.max.y, bound.max.z } );
    return result;
}

Json setsJson( const TamrelScene::SceneInterface &root )
{
    // Sorted by name: the scene's own order of set names and tags carries
    // no meaning, and a dump should not change from one run to the next.
    std::vector<std::string> names;
    for( const Name &name : root.setNames( true ) )
    {
        names.push_back( name.string() );
    }
    std::sort( names.begin(), names.end() );
    Json result = Json::object();
    // Each name gets an entry, even when its set holds no paths.
    for( const std::string &name : names )
    {
        std::vector<std::string> paths;
        root.readSet( name, true ).paths( paths );
        result[name] = paths;
    }
    return result;
}

// Builds the whole entry of one location, without its descendants: children appear by name only
// and get entries of their own as the walk reaches them. `time` is in seconds, and `path` is the
// full path from the scene's root, not from where a dump started.
Json locationJson( const TamrelScene::SceneInterface &location, const SceneWalk::Path &path, double time, bool values,
                   bool isRoot )
{
    Json result = Json::object();
    result["path"] = Tamrel::PathMatcher::pathToString( path );

    NameList names;
    location.childNames( names );
    // Children keep the order the scene gives them, unlike the tags below, which are sorted.
    Json children = Json::array();
    for( const Name &name : names )
    {
        children.push_back( name.string() );
    }
    result["children"] = std::move( children );

    const Imath::M44d transform = location.readTransformAsMatrix( time );
    Json matrix = Json::array();
    // A flat list in Imath's row order. Imath multiplies row vectors, so the translation is in
    // elements 12 to 14, counted from 0: a move by (1, 2, 3) ends the list with 1, 2, 3, 1.
    for( int i = 0; i < 16; ++i )
    {
        matrix.push_back( transform.getValue()[i] );
    }
    result["transform"] = std::move( matrix );
    result["bound"] = boundJson( location, time );

    // Every attribute is listed, with null where it has no value the host
    // can hold (declared only, blocked, of a type the host has no form of).
    names.clear();
    location.attributeNames( names );
    Json attributes = Json::object();
    for( const Name &name : names )
    {
        const Tamrel::ConstObjectPtr value = location.readAttribute( name, time );
        attributes[name.string()] = DataJson::typedValue( value.get(), values );
    }
    result["attributes"] = std::move( attributes );

    // The list is used again for the tags; clearing it keeps attribute names from showing up among
    // them.
    names.clear();
    location.readTags( names, TamrelScene::SceneInterface::LocalTag );
    std::vector<std::string> tagNames;
    for( const Name &name : names )
    {
        tagNames.push_back( name.string() );
    }
    std::sort( tagNames.begin(), tagNames.end() );
    Json tags = tagNames;
    result["tags"] = std::move( tags );

    Tamrel::ConstObjectPtr object;
    if( location.hasObject() )
    {
        object = location.readObject( time );
    }
    // Null both for a location without an object and for a read that returned none; the test also
    // guards the dereference.
    result["object"] = object ? objectJson( *object, values ) : Json( nullptr );

    // Sets are read from the root for the whole scene, so they are written once, with its entry.
    if( isRoot )
    {
        result["sets"] = setsJson( location );
    }
    return result;
}

// Builds the failure and leaves the throw to the caller. Errors captured during the read follow
// the reason in brackets: reason "bad value" with one captured error "USD: damaged" ends in "bad
// value (USD: damaged)".
Failure readFailure( const std::string &file, const SceneWalk::Path &path, const std::string &reason,
                     Diagnostics::ErrorCapture &errors )
{
    std::string why = reason;
    if( !errors.empty() )
    {
        why += " (" + errors.summary() + ")";
    }
    // Now part of the failure's text; left in the capture, they would be printed a second time
    // when the throw destroys it.
    errors.dismiss();
    return Failure( "cannot read " + Text::quoted( file ) + " at " +
                    Text::quoted( Tamrel::PathMatcher::pathToString( path ) ) + ": " + why );
}

// USD reports what it cannot read of a file (a damaged array of a .usdc) as
// errors, and goes on without the value: a read during which one was
// posted did not read the file, and fails with the first.
void failOnErrors( const std::string &file, Diagnostics::ErrorCapture &errors )
{
    if( errors.empty() )
    {
        return;
    }
    // Taken before `dismiss`, which clears the texts, and dismissed before the throw, which ends
    // the capture and would print them as well.
    const std::string reason = errors.summary();
    errors.dismiss();
    throw Failure( "cannot read " + Text::quoted( file ) + ": " + reason );
}

} // namespace

void Inspect::list( const ListOptions &options, std::ostream &out )
{
    const SceneFiles::Source source = SceneFiles::open( options.file, options.stage );
    // Started once the file is open, so it holds only errors raised from here on. `source` is
    // declared first and so outlives the capture.
    Diagnostics::ErrorCapture errors;
    // Comes after the opening, so a file that cannot be opened prints no heading.
    if( !options.heading.empty() )
    {
        out << options.heading << "\n";
    }
    try
    {
        SceneWalk::walk(
            *source.root,
            [&]( const TamrelScene::SceneInterface &location, const SceneWalk::Path &path, std::size_t depth )
            {
                // Escaped as `ls -b` escapes them: a name holding a newline
                // would otherwise pass for a location of its own.
                out << std::string( 2 * depth, ' ' )
                    << ( path.empty() ? "/" : Text::printable( path.back().string() ) );
                const std::string type = objectTypeName( location );
                if( !type.empty() )
                {
                    out << " (" << Text::printable( type ) << ")";
                }
                out << "\n";
                // The location is already printed when this is decided. With a depth of 1 the root
                // (level 0) is descended into, while its children are printed and not descended
                // into; a depth of 0 prints the root alone.
                return options.depth >= 0 && depth >= static_cast<std::size_t>( options.depth )
                           ? SceneWalk::Descend::No
                           : SceneWalk::Descend::Yes;
            } );
    }
    catch( const SceneWalk::LocationError &e )
    {
        // Pushes out the locations listed so far, so that they come before whatever is reported
        // about the failure.
        out.flush();
        throw readFailure( options.file, e.path(), e.what(), errors );
    }
    out.flush();
    // The walk can finish although USD posted errors on the way; the listing is then already out,
    // but the call still fails.
    failOnErrors( options.file, errors );
}

void Inspect::dump( const DumpOptions &options, std::ostream &out )
{
    const SceneWalk::Path start = options.path.empty() ? SceneWalk::Path() : SceneFiles::parsePath( options.path );
    const SceneFiles::Source source = SceneFiles::open( options.file, options.stage );
    // Asks for null instead of an exception, so that a wrong path is told to the user with the
    // path and the file.
    const TamrelScene::ConstSceneInterfacePtr first =
        source.root->scene( start, TamrelScene::SceneInterface::NullIfMissing );
    if( !first )
    {
        throw Failure( "no location \"" + Tamrel::PathMatcher::pathToString( start ) + "\" in \"" + options.file +
                       "\"" );
    }
    // Frame 48 of a scene at 24 frames per second is read at 2 seconds. A given frame wins over
    // `time`.
    const double time = options.frame ? *options.frame / source.framesPerSecond : options.time;
    Diagnostics::ErrorCapture errors;

    // Made a location at a time and staged, so that no scene is too large
    // to dump and a failure part way leaves no half document behind.
    StagedOutput document;
    // The outer object is put together by hand, as the locations arrive one by one; the file name
    // still goes through `DataJson::text`, which writes it as JSON. The array opened here is
    // closed after the walk.
    document.append( "{\n  \"file\": " + DataJson::text( Json( options.file ) ) +
                     ",\n  \"time\": " + DataJson::text( Json( time ) ) + ",\n  \"locations\": [" );
    // Puts the comma in front of each location but the first, so none is left after the last.
    bool firstLocation = true;
    try
    {
        SceneWalk::walk(
            *first,
            [&]( const TamrelScene::SceneInterface &location, const SceneWalk::Path &relative, std::size_t )
            {
                // The walk gives paths relative to where it started: from /a/b, the relative path
                // c stands for /a/b/c.
                SceneWalk::Path path = start;
                path.insert( path.end(), relative.begin(), relative.end() );
                // The full path is empty only at the scene's root, so a dump that starts lower
                // down has no "sets".
                const Json json = locationJson( location, path, time, options.values, path.empty() );
                document.append( ( firstLocation ? "\n    " : ",\n    " ) + DataJson::text( json, 4 ) );
                firstLocation = false;
                return SceneWalk::Descend::Yes;
            } );
    }
    catch( const SceneWalk::LocationError &e )
    {
        // The error's path is relative to the start too, and is completed in the same way for the
        // message.
        SceneWalk::Path path = start;
        path.insert( path.end(), e.path().begin(), e.path().end() );
        throw readFailure( options.file, path, e.what(), errors );
    }
    // Has to come before `writeTo`: once the document is in `out`, a failure could no longer leave
    // the output empty.
    failOnErrors( options.file, errors );
    document.append( "\n  ]\n}\n" );
    document.writeTo( out );
    out.flush();
}
