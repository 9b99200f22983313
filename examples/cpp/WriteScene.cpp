// Writes a small animated scene through the host's scene registry: the
// extension of the file chooses the format (.usda, .usdc, .usd, or the
// host's own .scc).
#include "TamrelUSD/PlugRegistration.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <iostream>

int main( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::cerr << "usage: WriteScene FILE\n";
        return 2;
    }
    TamrelUSD::PlugRegistration::registerPlugins();
    try
    {
        TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( argv[1], Tamrel::IndexedIO::Write );
        TamrelScene::SceneInterfacePtr box = root->createChild( "box" );

        // One quad; the positions become the primitive variable "P".
        Tamrel::IntVectorDataPtr verticesPerFace = new Tamrel::IntVectorData( { 4 } );
        Tamrel::IntVectorDataPtr vertexIds = new Tamrel::IntVectorData( { 0, 1, 2, 3 } );
        Tamrel::V3fVectorDataPtr points = new Tamrel::V3fVectorData(
            { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } }, Tamrel::GeometricData::Point );
        TamrelScene::MeshPrimitivePtr mesh =
            new TamrelScene::MeshPrimitive( verticesPerFace, vertexIds, "linear", points );

        // Times are in seconds: frames 1 to 24 at 24 frames a second. The
        // write calls take plain pointers and keep no reference: the values
        // stay the caller's.
        box->writeObject( mesh.get(), 1 / 24.0 );
        for( int frame = 1; frame <= 24; ++frame )
        {
            Imath::M44d matrix;
            matrix.setTranslation( Imath::V3d( frame * 0.1, 0, 0 ) );
            Tamrel::M44dDataPtr transform = new Tamrel::M44dData( matrix );
            box->writeTransform( transform.get(), frame / 24.0 );
        }
        box->writeTags( { "props" } );
        // The file is complete once its last location is released.
    }
    catch( const std::exception &e )
    {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
