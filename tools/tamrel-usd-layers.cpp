// Prints the prim hierarchy of a USD layer, one line per prim spec,
// indented by depth, with the prim's type name when it has one.
#include "TamrelUSD/PlugRegistration.h"
#include "TamrelUSD/Pxr.h"

#include <iostream>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

void printPrim( const SdfPrimSpecHandle &prim, int depth )
{
    std::cout << std::string( 2 * depth, ' ' ) << prim->GetName();
    const TfToken type = prim->GetTypeName();
    if( !type.IsEmpty() )
    {
        std::cout << " (" << type.GetString() << ")";
    }
    std::cout << "\n";
    for( const SdfPrimSpecHandle &child : prim->GetNameChildren() )
    {
        printPrim( child, depth + 1 );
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
        printPrim( prim, 0 );
    }
    return 0;
}
