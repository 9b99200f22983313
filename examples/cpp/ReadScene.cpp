// Opens a scene through the host's scene registry, which picks the format by
// the file's extension, and lists its locations with their objects.
#include "TamrelUSD/PlugRegistration.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include "Tamrel/IndexedIO.h"

#include <iostream>
#include <string>

namespace
{

void list( const TamrelScene::SceneInterface &location, const std::string &path, double time )
{
    std::cout << ( path.empty() ? "/" : path );
    if( location.hasObject() )
    {
        const Tamrel::ConstObjectPtr object = location.readObject( time );
        if( const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() ) )
        {
            std::cout << ": mesh of " << mesh->numFaces() << " faces and " << mesh->numVertices() << " points";
        }
        else if( object )
        {
            std::cout << ": " << object->typeName();
        }
    }
    std::cout << "\n";
    TamrelScene::SceneInterface::NameList children;
    location.childNames( children );
    for( const auto &name : children )
    {
        list( *location.child( name ), path + "/" + name.string(), time );
    }
}

} // namespace

int main( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::cerr << "usage: ReadScene FILE\n";
        return 2;
    }
    // Keeps the library linked: loading it registers its formats (.usd,
    // .usda, .usdc, .usdz) with the host's scene registry.
    TamrelUSD::PlugRegistration::registerPlugins();
    try
    {
        const TamrelScene::ConstSceneInterfacePtr root =
            TamrelScene::SceneInterface::create( argv[1], Tamrel::IndexedIO::Read );
        // Times are in seconds.
        list( *root, "", 1.0 );
    }
    catch( const std::exception &e )
    {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
