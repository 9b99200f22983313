// A downstream program: links the installed library, opens a stage through
// the OpenUSD the package found, and converts an attribute's value through
// the library; the library's plug-in registration must reach USD's
// registry from the installed layout.
#include "Tamrel/VectorTypedData.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PlugRegistration.h"

#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/usd/stage.h>

#include <iostream>

PXR_NAMESPACE_USING_DIRECTIVE

int main()
{
    TamrelUSD::PlugRegistration::registerPlugins();
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdAttribute attribute =
        stage->DefinePrim( SdfPath( "/a" ) ).CreateAttribute( TfToken( "values" ), SdfValueTypeNames->IntArray );
    attribute.Set( VtArray<int>( { 1, 2, 3 } ) );
    const auto data = Tamrel::runTimeCast<const Tamrel::IntVectorData>( TamrelUSD::DataAlgo::fromUSD( attribute, {} ) );
    if( !data || data->readable() != std::vector<int>( { 1, 2, 3 } ) )
    {
        std::cerr << "conversion failed\n";
        return 1;
    }
    if( !SdfFileFormat::FindAllFileFormatExtensions().count( "scc" ) )
    {
        std::cerr << "the scene-cache format is not registered\n";
        return 1;
    }
    std::cout << "consumer ok\n";
    return 0;
}
