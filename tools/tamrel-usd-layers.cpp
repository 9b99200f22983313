// Prints the prim hierarchy of a USD layer, one line per prim spec indented
// by depth with the prim's type name, and under each prim its attributes as
// the host sees them: the host data type each default value converts to
// (with its geometric interpretation), its size, and the number of time
// samples.
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PlugRegistration.h"

#include "Tamrel/GeometricTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>

#include <iostream>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

const char *interpretationName( Tamrel::GeometricData::Interpretation interpretation )
{
    switch( interpretation )
    {
        case Tamrel::GeometricData::Point:
            return "Point";
        case Tamrel::GeometricData::Normal:
            return "Normal";
        case Tamrel::GeometricData::Vector:
            return "Vector";
        case Tamrel::GeometricData::Color:
            return "Color";
        case Tamrel::GeometricData::UV:
            return "UV";
        default:
            return nullptr;
    }
}

/// The host form of one value: type name, interpretation and element count.
std::string describe( const VtValue &value, const SdfValueTypeName &typeName )
{
    const Tamrel::DataPtr data = TamrelUSD::DataAlgo::fromUSD( value, typeName );
    if( !data )
    {
        return "no host form";
    }
    std::string result = data->typeName();
    if( const char *interpretation = interpretationName( Tamrel::getGeometricInterpretation( data.get() ) ) )
    {
        result += std::string( " (" ) + interpretation + ")";
    }
    if( value.IsArrayValued() )
    {
        result += " [" + std::to_string( value.GetArraySize() ) + "]";
    }
    return result;
}

void printPrim( const SdfLayerHandle &layer, const SdfPrimSpecHandle &prim, int depth )
{
    const std::string indent( 2 * depth, ' ' );
    std::cout << indent << prim->GetName();
    const TfToken type = prim->GetTypeName();
    if( !type.IsEmpty() )
    {
        std::cout << " (" << type.GetString() << ")";
    }
    std::cout << "\n";
    for( const SdfAttributeSpecHandle &attribute : prim->GetAttributes() )
    {
        const SdfValueTypeName typeName = attribute->GetTypeName();
        std::cout << indent << "  ." << attribute->GetName() << ": " << typeName.GetAsToken().GetString();
        if( attribute->HasDefaultValue() )
        {
            std::cout << " -> " << describe( attribute->GetDefaultValue(), typeName );
        }
        const std::set<double> times = layer->ListTimeSamplesForPath( attribute->GetPath() );
        if( !times.empty() )
        {
            VtValue first;
            layer->QueryTimeSample( attribute->GetPath(), *times.begin(), &first );
            std::cout << " -> " << describe( first, typeName ) << ", " << times.size() << " time samples";
        }
        std::cout << "\n";
    }
    for( const SdfPrimSpecHandle &child : prim->GetNameChildren() )
    {
        printPrim( layer, child, depth + 1 );
    }
}

} // namespace

int main( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::cerr << "usage: " << argv[0] << " FILE\n";
        return 2;
    }
    TamrelUSD::PlugRegistration::registerPlugins();
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( argv[1] );
    if( !layer )
    {
        std::cerr << argv[0] << ": cannot open \"" << argv[1] << "\"\n";
        return 1;
    }
    for( const SdfPrimSpecHandle &prim : layer->GetRootPrims() )
    {
        printPrim( layer, prim, 0 );
    }
    return 0;
}
