/*
 * Saves meshes, curves, points, spheres and cameras into a store on disk and loads them back, then
 * checks the raw entries of a saved mesh, and lastly spoils single entries to see which exception
 * loading raises. The fixture gives each test a directory of its own and one store file in it,
 * which is written, committed and let go before it is opened for reading. Most checks start from
 * one sample mesh, whose sizes and values reappear as numbers in the expected layout and in the
 * expected messages, so a change to the mesh has to be carried over to them.
 */
#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SpherePrimitive.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace TamrelScene;
using ::testing::HasSubstr;

namespace
{

namespace fs = std::filesystem;

Tamrel::IntVectorDataPtr ints( const std::vector<int> &v )
{
    // Makes a new data object on each call, so two meshes built from equal lists do not share
    // arrays.
    return new Tamrel::IntVectorData( v );
}

class PrimitiveIOTest : public ::testing::Test
{
  protected:
    // Starts each test from an empty directory. What an earlier process with the same id may have
    // left under that name is removed first, so no old store can be read by mistake.
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps apart test programs running at the same time, and the test name
        // keeps apart the tests within one program.
        m_dir = fs::path( ::testing::TempDir() ) /
                ( "PrimitiveIOTest_" + std::to_string( ::getpid() ) + "_" + info->name() );
        fs::remove_all( m_dir );
        fs::create_directories( m_dir );
    }

    // Runs after failed assertions too, so a failing test leaves no files behind.
    void TearDown() override { fs::remove_all( m_dir ); }

    // open() relies on the default name: a store opened for writing and one opened for reading
    // lead to the same file.
    std::string file( const std::string &name = "objects.scc" ) const { return ( m_dir / name ).string(); }

    Tamrel::IndexedIOPtr open( unsigned mode ) const
    {
        return Tamrel::IndexedIO::create( file(), Tamrel::IndexedIO::rootPath, mode );
    }

    // Saves `object` as "object" in a new file and loads it back.
    Tamrel::ObjectPtr roundTrip( const Tamrel::Object *object ) const
    {
        {
            // The inner scope lets go of the writing handle before the same file is opened for
            // reading below.
            Tamrel::IndexedIOPtr io = open( Tamrel::IndexedIO::Write );
            object->save( io, "object" );
            io->commit();
        }
        return Tamrel::Object::load( open( Tamrel::IndexedIO::Read ), "object" );
    }

    fs::path m_dir;
};

// A quad and a triangle sharing the edge between points 2 and 3: 4 + 3 = 7 vertex ids over the 5
// points 0 to 4. It has creases, a corner and four variables ("P" from the constructor, "uv", "Cs"
// and "names"), so one mesh covers constant, uniform, vertex and face-varying data, with and
// without indices. The damage tests count on these numbers.
MeshPrimitivePtr sampleMesh()
{
    MeshPrimitivePtr mesh =
        new MeshPrimitive( ints( { 4, 3 } ), ints( { 0, 1, 2, 3, 3, 2, 4 } ), "catmullClark",
                           new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 5, Imath::V3f( 1, 2, 3 ) ),
                                                      Tamrel::GeometricData::Point ) );
    // One crease running through three points takes one sharpness; the corner after it is a single
    // point with its own.
    mesh->setCreases( ints( { 3 } ), ints( { 0, 1, 2 } ), new Tamrel::FloatVectorData( { 2.5f } ) );
    mesh->setCorners( ints( { 4 } ), new Tamrel::FloatVectorData( { 1.5f } ) );
    // Two values serve all seven corners through seven indices, which makes this the one variable
    // that must store an "indices" entry.
    mesh->variables["uv"] =
        PrimitiveVariable( PrimitiveVariable::FaceVarying,
                           new Tamrel::V2fVectorData( { Imath::V2f( 0 ), Imath::V2f( 1 ) }, Tamrel::GeometricData::UV ),
                           ints( { 0, 1, 1, 0, 0, 1, 1 } ) );
    mesh->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 1, 0, 0 ) ) );
    // Uniform means one value for each face, hence two strings.
    mesh->variables["names"] =
        PrimitiveVariable( PrimitiveVariable::Uniform, new Tamrel::StringVectorData( { "a", "b" } ) );
    return mesh;
}

TEST_F( PrimitiveIOTest, EveryClassSurvivesARoundTrip )
{
    // 4 + 7 = 11 points. A Bezier curve moves on by 3 points per segment, so the curves have 1 and
    // 2 segments and take 2 + 3 = 5 varying values, the size of "width" below.
    CurvesPrimitivePtr curves =
        new CurvesPrimitive( ints( { 4, 7 } ), Tamrel::CubicBasisf::bezier(), false,
                             new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 11, Imath::V3f( 0 ) ) ) );
    curves->variables["width"] =
        PrimitiveVariable( PrimitiveVariable::Varying, new Tamrel::FloatVectorData( std::vector<float>( 5, 0.1f ) ) );
    // Periodic, with another basis and no positions given, so that loading cannot depend on
    // finding "P".
    CurvesPrimitivePtr periodicCurves = new CurvesPrimitive( ints( { 6 } ), Tamrel::CubicBasisf::catmullRom(), true );

    PointsPrimitivePtr points = new PointsPrimitive( new Tamrel::V3fVectorData( { Imath::V3f( 1 ), Imath::V3f( 2 ) } ),
                                                     new Tamrel::FloatVectorData( { 1, 2 } ) );
    points->variables["id"] = PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::Int64VectorData( { 7, 9 } ) );
    // Given only a count: with no array to take the number of points from, the 3 itself has to
    // survive the file.
    PointsPrimitivePtr noPositions = new PointsPrimitive( 3 );

    SpherePrimitivePtr sphere = new SpherePrimitive( 2.5f, -0.5f, 0.75f, 180.0f );
    sphere->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 0, 1, 0 ) ) );

    CameraPtr camera = new Camera;
    camera->setProjection( "orthographic" );
    camera->setAperture( Imath::V2f( 20, 10 ) );
    camera->setShutter( Imath::V2f( -0.5f, 0.5f ) );

    // The default-made mesh and camera stand for the empty case, where arrays have no elements and
    // every setting has its initial value.
    const Tamrel::ObjectPtr objects[] = {
        sampleMesh(), new MeshPrimitive, curves, periodicCurves, points, noPositions, sphere, camera, new Camera,
    };
    for( const Tamrel::ObjectPtr &object : objects )
    {
        // Loading picks the class from the stored type name, so the type is checked before the
        // contents. The assertion stops the test on null, as the checks after it use the pointer.
        Tamrel::ObjectPtr loaded = roundTrip( object.get() );
        ASSERT_TRUE( loaded ) << object->typeName();
        EXPECT_STREQ( loaded->typeName(), object->typeName() );
        EXPECT_TRUE( loaded->isEqualTo( object.get() ) ) << object->typeName();
        // Objects that compare equal must hash alike too, or a loaded object would be taken for a
        // different one wherever hashes are keys.
        EXPECT_EQ( loaded->hash(), object->hash() ) << object->typeName();
    }

    // Derived state is rebuilt on load, not just the stored arrays.
    CurvesPrimitivePtr loadedCurves = Tamrel::runTimeCast<CurvesPrimitive>( roundTrip( curves.get() ) );
    // The 5 follows from the vertex counts, the basis and the periodic flag together, so it comes
    // out wrong if one of them was not restored before the sizes were worked out.
    EXPECT_EQ( loadedCurves->variableSize( PrimitiveVariable::Varying ), 5u );
    MeshPrimitivePtr loadedMesh = Tamrel::runTimeCast<MeshPrimitive>( roundTrip( sampleMesh().get() ) );
    EXPECT_EQ( loadedMesh->numVertices(), 5u );
    EXPECT_EQ( Tamrel::getGeometricInterpretation( loadedMesh->variables["uv"].data.get() ),
               Tamrel::GeometricData::UV );
}

// Reads the entries one by one instead of calling load(). A change made to saving and loading
// alike would pass the round trip above and still make existing files unreadable; here it fails.
TEST_F( PrimitiveIOTest, SavedVariablesHaveTheAgreedLayout )
{
    {
        Tamrel::IndexedIOPtr io = open( Tamrel::IndexedIO::Write );
        sampleMesh()->save( io, "object" );
        io->commit();
    }
    Tamrel::ConstIndexedIOPtr io = open( Tamrel::IndexedIO::Read );
    Tamrel::ConstIndexedIOPtr object = io->subdirectory( "object" );
    std::string type;
    object->read( "type", type );
    EXPECT_EQ( type, "MeshPrimitive" );

    // An object's members are split by class: "data" holds one directory per class in its
    // hierarchy, here "Primitive" and "MeshPrimitive", and a class's own "data" lies beside its
    // "ioVersion".
    Tamrel::ConstIndexedIOPtr primitive = object->directory( { "object", "data", "Primitive" } );
    int ioVersion = 0;
    primitive->read( "ioVersion", ioVersion );
    EXPECT_EQ( ioVersion, 1 );

    Tamrel::ConstIndexedIOPtr variables = object->directory( { "object", "data", "Primitive", "data", "variables" } );
    Tamrel::IndexedIO::EntryIDList names;
    variables->entryIds( names );
    // Compared without regard to order, since only the names matter here. "P" is among them
    // although the mesh got it through its constructor.
    EXPECT_THAT( names, ::testing::UnorderedElementsAre( "Cs", "P", "names", "uv" ) );

    // What one stored variable must look like. Enumerators are written as plain numbers because
    // the numbers are what the file holds: renumbering an enum would break old files, and has to
    // fail here.
    struct Expected
    {
        const char *name;
        int interpolation;
        const char *dataType;
        int interpretation; // -1: none stored
        bool indexed;
    };
    // "uv" is face-varying (5) with the UV interpretation (5), "P" is vertex (3) with Point (1),
    // "Cs" is constant (1) and "names" is uniform (2).
    const Expected expected[] = {
        { "uv", 5, "V2fVectorData", 5, true },
        { "P", 3, "V3fVectorData", 1, false },
        { "Cs", 1, "Color3fData", -1, false },
        { "names", 2, "StringVectorData", -1, false },
    };
    for( const Expected &e : expected )
    {
        Tamrel::ConstIndexedIOPtr v = variables->subdirectory( e.name );
        // Starts at a value no row expects, so a read that stored nothing could not pass.
        int interpolation = -1;
        v->read( "interpolation", interpolation );
        EXPECT_EQ( interpolation, e.interpolation ) << e.name;

        Tamrel::ConstIndexedIOPtr data = v->subdirectory( "data" );
        std::string dataType;
        data->read( "type", dataType );
        EXPECT_EQ( dataType, e.dataType ) << e.name;

        Tamrel::ConstIndexedIOPtr inner = data->subdirectory( "data" );
        // Data without an interpretation must lack the entry altogether rather than hold a default
        // in it.
        EXPECT_EQ( inner->hasEntry( "interpretation" ), e.interpretation >= 0 ) << e.name;
        if( e.interpretation >= 0 )
        {
            int interpretation = -1;
            inner->read( "interpretation", interpretation );
            EXPECT_EQ( interpretation, e.interpretation ) << e.name;
        }

        EXPECT_EQ( v->hasEntry( "indices" ), e.indexed ) << e.name;
        if( e.indexed )
        {
            std::string indicesType;
            // The indices are stored as an object in their own right, with a type name, and not as
            // a bare array.
            v->subdirectory( "indices" )->read( "type", indicesType );
            EXPECT_EQ( indicesType, "IntVectorData" );
        }
    }

    // The mesh's own members sit in a class level of their own.
    EXPECT_TRUE( object->directory( { "object", "data", "MeshPrimitive", "data" } )->hasEntry( "vertexIds" ) );
}

// Values read whole but not valid are damaged data, which readers may
// leave out: ids past the points (which USD's ValidateTopology refuses),
// faces that do not add up to the ids, curves whose counts do not add up to
// the points, a sphere that sweeps backwards. A store that cannot be read
// (an entry missing) is not.
TEST_F( PrimitiveIOTest, InvalidValuesAreDamagedDataAndMissingEntriesAreNot )
{
    using Spoil = void ( * )( Tamrel::IndexedIO * object );
    // "members" names the class level whose "data" directory the spoiling function receives, and
    // "message" is a part of the text the exception must carry.
    struct Case
    {
        const char *what;
        Tamrel::ObjectPtr object;
        const char *members;
        Spoil spoil;
        bool damagedData;
        const char *message;
    };
    // Eight points match the curve counts 4 + 4 as saved; only the spoiled counts disagree with
    // them.
    Tamrel::V3fVectorDataPtr curvePoints =
        new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 8, Imath::V3f( 0 ) ), Tamrel::GeometricData::Point );
    const std::vector<Case> cases = {
        { "vertex ids past the points", sampleMesh(), "MeshPrimitive",
          []( Tamrel::IndexedIO *o )
          {
              // Still seven ids, so the faces add up. Only the last one changes, from 4 to 5,
              // which is the first number past points 0 to 4.
              const int ids[] = { 0, 1, 2, 3, 3, 2, 5 };
              o->write( "vertexIds", ids, 7 );
          },
          true, "vertex id 5 is past the 5 points" },
        { "negative vertex id", sampleMesh(), "MeshPrimitive",
          []( Tamrel::IndexedIO *o )
          {
              // The message gives the position of the bad id, 6, and not its value, -4.
              const int ids[] = { 0, 1, 2, 3, 3, 2, -4 };
              o->write( "vertexIds", ids, 7 );
          },
          true, "vertex id 6 is negative" },
        { "faces that do not add up", sampleMesh(), "MeshPrimitive",
          []( Tamrel::IndexedIO *o )
          {
              // The faces now ask for 4 + 4 = 8 ids while the seven stored ones stay.
              const int counts[] = { 4, 4 };
              o->write( "verticesPerFace", counts, 2 );
          },
          true, "the faces have 8 vertices in all but 7 vertex ids are given" },
        { "curves past their points",
          new CurvesPrimitive( ints( { 4, 4 } ), Tamrel::CubicBasisf::bSpline(), false, curvePoints ),
          "CurvesPrimitive",
          []( Tamrel::IndexedIO *o )
          {
              // Five points are a valid count for one B-spline curve, so it is the sum, 4 + 5 = 9
              // against 8 points, that is refused.
              const int counts[] = { 4, 5 };
              o->write( "verticesPerCurve", counts, 2 );
          },
          true, "the vertex counts add up to 9 vertices but there are 8 points" },
        { "sphere sweeping backwards", new SpherePrimitive, "SpherePrimitive",
          []( Tamrel::IndexedIO *o ) { o->write( "zMin", 2.0f ); }, true, "SpherePrimitive : invalid sphere in file" },
        { "missing vertex ids", sampleMesh(), "MeshPrimitive", []( Tamrel::IndexedIO *o ) { o->remove( "vertexIds" ); },
          false, "vertexIds" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        {
            Tamrel::IndexedIOPtr io = open( Tamrel::IndexedIO::Write );
            c.object->save( io, "object" );
            // Spoils the entry in the store still open for writing, before the commit, so the file
            // is sound as a store and only its contents are wrong.
            c.spoil( io->directory( { "object", "data", c.members, "data" } ).get() );
            io->commit();
        }
        // Caught by hand because both the exact type and the text are checked. An exception that
        // is not an IOException leaves the test body and fails it.
        try
        {
            Tamrel::Object::load( open( Tamrel::IndexedIO::Read ), "object" );
            ADD_FAILURE() << "no exception";
        }
        catch( const Tamrel::IOException &e )
        {
            // Checked in both directions: bad values must raise the derived DamagedDataException,
            // and a missing entry must not, or readers that skip damaged objects would also skip
            // stores they cannot read.
            EXPECT_EQ( dynamic_cast<const Tamrel::DamagedDataException *>( &e ) != nullptr, c.damagedData ) << e.what();
            EXPECT_THAT( e.what(), HasSubstr( c.message ) );
        }
    }
}

TEST_F( PrimitiveIOTest, DamagedStoresRaiseIOException )
{
    // Each case saves a good mesh, then spoils one entry.
    using Spoil = void ( * )( Tamrel::IndexedIO * object );
    // The functions get the top of the store here, as the entries to spoil lie under different
    // classes.
    const std::pair<const char *, Spoil> cases[] = {
        { "interpolation out of range",
          []( Tamrel::IndexedIO *o ) {
              o->directory( { "object", "data", "Primitive", "data", "variables", "uv" } )->write( "interpolation", 9 );
          } },
        { "vertex ids past the faces",
          []( Tamrel::IndexedIO *o )
          {
              // Three ids where the faces need seven.
              const int ids[] = { 0, 1, 2 };
              o->directory( { "object", "data", "MeshPrimitive", "data" } )->write( "vertexIds", ids, 3 );
          } },
        { "unknown interpolation scheme",
          []( Tamrel::IndexedIO *o ) {
              o->directory( { "object", "data", "MeshPrimitive", "data" } )
                  ->write( "interpolation", std::string( "x" ) );
          } },
        { "missing variables",
          []( Tamrel::IndexedIO *o ) {
              o->directory( { "object", "data", "Primitive", "data" } )->remove( "variables" );
          } },
        { "indices of another type",
          []( Tamrel::IndexedIO *o )
          {
              // Only the type name changes; the integers stored beside it stay as they were.
              o->directory( { "object", "data", "Primitive", "data", "variables", "uv", "indices" } )
                  ->write( "type", std::string( "FloatVectorData" ) );
          } },
    };
    for( const auto &[what, spoil] : cases )
    {
        {
            // Each case writes the whole store anew, so the damage of one case does not carry over
            // to the next.
            Tamrel::IndexedIOPtr io = open( Tamrel::IndexedIO::Write );
            sampleMesh()->save( io, "object" );
            spoil( io.get() );
            io->commit();
        }
        EXPECT_THROW( Tamrel::Object::load( open( Tamrel::IndexedIO::Read ), "object" ), Tamrel::IOException ) << what;
    }

    {
        Tamrel::IndexedIOPtr io = open( Tamrel::IndexedIO::Write );
        SpherePrimitivePtr sphere = new SpherePrimitive;
        sphere->save( io, "object" );
        io->directory( { "object", "data", "SpherePrimitive", "data" } )->write( "zMin", 2.0f );
        io->commit();
    }
    try
    {
        Tamrel::Object::load( open( Tamrel::IndexedIO::Read ), "object" );
        ADD_FAILURE() << "no exception";
    }
    catch( const Tamrel::IOException &e )
    {
        // The text must name the class, so that whoever reads it can tell which kind of object is
        // bad.
        EXPECT_THAT( e.what(), HasSubstr( "SpherePrimitive" ) );
    }
}

} // namespace
