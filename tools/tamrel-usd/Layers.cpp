/*
 * Opens a USD layer through Sdf and exports it to another file, prints it as USD text, or lists
 * its prims with the host form of their attribute values. The public functions reach a layer
 * through `openLayer`, except when `printText` flattens a whole stage. USD errors are gathered by
 * an `ErrorCapture` around the USD call, and a call that fails becomes one `Failure` naming the
 * file. Exported data goes to the temporary path of an `OutputFile`, and `commit` must come last,
 * once the export is known to have succeeded.
 */
#include "Layers.h"

#include "DataJson.h"
#include "Diagnostics.h"
#include "OutputFile.h"
#include "SceneFiles.h"
#include "Text.h"
#include "ToolError.h"

#include "TamrelUSD/DataAlgo.h"

#include "Tamrel/TypedData.h"

#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>

#include <filesystem>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSDTool;

namespace
{

// Sdf gives extensions without their dot, so it is added here: "usd" and "usda" come out as ".usd,
// .usda".
std::string knownExtensions()
{
    std::string result;
    for( const std::string &e : SdfFileFormat::FindAllFileFormatExtensions() )
    {
        if( SdfFileFormat::FormatSupportsReading( e ) )
        {
            result += ( result.empty() ? "." : ", ." ) + e;
        }
    }
    return result;
}

void checkReadableLayer( const std::string &fileName )
{
    // `substr( 1 )` drops the dot that Sdf does not expect. It throws on an empty string, so the
    // predicate must be given an extension of at least one character.
    SceneFiles::checkReadableFile(
        fileName, []( const std::string &ext ) { return SdfFileFormat::FormatSupportsReading( ext.substr( 1 ) ); },
        "layer", knownExtensions() );
}

SdfLayerRefPtr openLayer( const std::string &fileName )
{
    checkReadableLayer( fileName );
    const std::string prefix = "cannot open " + Text::quoted( fileName ) + ": ";
    Diagnostics::ErrorCapture errors;
    SdfLayerRefPtr layer;
    try
    {
        layer = SdfLayer::FindOrOpen( fileName );
    }
    catch( const std::exception &e )
    {
        // The scene-cache format hands on the host's exceptions.
        const std::string reason = errors.empty() ? e.what() : errors.summary();
        // The summary has been copied into `reason` by now; dismissing first would lose the text.
        errors.dismiss();
        throw Failure( prefix + reason );
    }
    if( !layer )
    {
        const std::string reason = errors.empty() ? "USD cannot read it" : errors.summary();
        errors.dismiss();
        throw Failure( prefix + reason );
    }
    return layer;
}

/// The host form of one value: type name, interpretation and element count.
std::string describe( const VtValue &value, const SdfValueTypeName &typeName )
{
    // The declared type name goes in with the value because the conversion may depend on it: a
    // point and a normal hold the same C++ type.
    const Tamrel::DataPtr data = TamrelUSD::DataAlgo::fromUSD( value, typeName );
    if( !data )
    {
        return "no host form";
    }
    std::string result = data->typeName();
    const Tamrel::GeometricData::Interpretation interpretation = Tamrel::getGeometricInterpretation( data.get() );
    if( interpretation != Tamrel::GeometricData::None )
    {
        result += std::string( " (" ) + DataJson::interpretationName( interpretation ) + ")";
    }
    // The count is that of the USD array, so an empty array still shows " [0]" while a single
    // value shows no brackets.
    if( value.IsArrayValued() )
    {
        result += " [" + std::to_string( value.GetArraySize() ) + "]";
    }
    return result;
}

// Visits the prim before its children. A prim at depth 2 is indented by 4 spaces and its
// attributes by 6, so they line up with the names of its children but start with a dot.
void printPrim( const SdfLayerHandle &layer, const SdfPrimSpecHandle &prim, int depth, std::ostream &out )
{
    const std::string indent( 2 * depth, ' ' );
    out << indent << Text::printable( prim->GetName() );
    // A spec may have no type, as an "over" usually does; only its name is printed then.
    const TfToken type = prim->GetTypeName();
    if( !type.IsEmpty() )
    {
        out << " (" << Text::printable( type.GetString() ) << ")";
    }
    out << "\n";
    for( const SdfAttributeSpecHandle &attribute : prim->GetAttributes() )
    {
        const SdfValueTypeName typeName = attribute->GetTypeName();
        out << indent << "  ." << Text::printable( attribute->GetName() ) << ": "
            << Text::printable( typeName.GetAsToken().GetString() );
        if( attribute->HasDefaultValue() )
        {
            out << " -> " << describe( attribute->GetDefaultValue(), typeName );
        }
        // The set is ordered, so `begin()` is the earliest time. Only that sample is converted;
        // the others are just counted. An attribute with both a default and samples shows both.
        const std::set<double> times = layer->ListTimeSamplesForPath( attribute->GetPath() );
        if( !times.empty() )
        {
            VtValue first;
            layer->QueryTimeSample( attribute->GetPath(), *times.begin(), &first );
            out << " -> " << describe( first, typeName ) << ", " << times.size() << " time samples";
        }
        out << "\n";
    }
    for( const SdfPrimSpecHandle &child : prim->GetNameChildren() )
    {
        printPrim( layer, child, depth + 1, out );
    }
}

} // namespace

void Layers::exportLayer( const std::string &input, const std::string &output, bool replace )
{
    // ".usda" becomes "usda", the form Sdf wants. An empty extension is kept as it is, since
    // `substr( 1 )` would throw on it.
    const std::string dotted = SceneFiles::extension( output );
    const std::string extension = dotted.empty() ? dotted : dotted.substr( 1 );
    if( extension.empty() || !SdfFileFormat::FormatSupportsWriting( extension ) )
    {
        throw Failure( "cannot write " + Text::quoted( output ) + ": " +
                       ( extension.empty() ? "no file extension"
                                           : "USD cannot write " + Text::quoted( "." + extension ) + " layers" ) );
    }
    // Made before the input is opened, so an unusable target is refused before any reading. Its
    // destructor removes the temporary directory whenever a step below throws.
    OutputFile file( output, replace );
    {
        std::error_code error;
        // Compares the files themselves rather than the spelling of their paths, so links are seen
        // through. With an error code it returns false instead of throwing when `output` does not
        // exist yet.
        if( std::filesystem::equivalent( input, output, error ) )
        {
            throw Failure( "cannot export " + Text::quoted( input ) + " onto itself" );
        }
    }
    const SdfLayerRefPtr layer = openLayer( input );
    Diagnostics::ErrorCapture errors;
    bool exported = false;
    try
    {
        // The temporary file has the output's own name, so its extension selects the same format.
        exported = layer->Export( file.temporaryPath() );
    }
    catch( const std::exception &e )
    {
        errors.dismiss();
        throw Failure( "cannot export " + Text::quoted( input ) + " to " + Text::quoted( output ) + ": " + e.what() );
    }
    // Errors count even when Export returns true; `commit` is then not reached and an existing
    // output stays as it was.
    if( !exported || !errors.empty() )
    {
        const std::string reason = errors.empty() ? "USD could not write it" : errors.summary();
        errors.dismiss();
        throw Failure( "cannot export " + Text::quoted( input ) + " to " + Text::quoted( output ) + ": " + reason );
    }
    file.commit();
}

void Layers::printText( const std::string &fileName, const TextOptions &options, std::ostream &out )
{
    // The whole text is built in memory first, so a failure halfway through leaves nothing on
    // `out`.
    std::string text;
    Diagnostics::ErrorCapture errors;
    bool exported = false;
    if( options.flatten )
    {
        // As usdcat --flatten prints it, with the comment naming the root
        // layer the stage was composed from.
        checkReadableLayer( fileName );
        // This branch does not pass through `openLayer`, hence the separate check above.
        exported = SceneFiles::openStage( fileName, options.stage )->ExportToString( &text );
    }
    else
    {
        exported = openLayer( fileName )->ExportToString( &text );
    }
    if( !exported || !errors.empty() )
    {
        const std::string reason = errors.empty() ? "USD could not write it as text" : errors.summary();
        errors.dismiss();
        throw Failure( "cannot print " + Text::quoted( fileName ) + ": " + reason );
    }
    out << text;
    out.flush();
}

void Layers::printPrims( const std::string &fileName, std::ostream &out )
{
    // Held for the whole walk, because the prim handles are weak and do not keep the layer alive.
    const SdfLayerRefPtr layer = openLayer( fileName );
    for( const SdfPrimSpecHandle &prim : layer->GetRootPrims() )
    {
        printPrim( layer, prim, 0, out );
    }
    out.flush();
}
