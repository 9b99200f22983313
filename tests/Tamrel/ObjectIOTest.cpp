/*
 * Tests how objects are saved to and loaded from an IndexedIO store, both as whole round trips and
 * entry by entry in the stored layout. The fixture gives each test its own file; tests write to it
 * through one handle, then reopen it for reading. Some stores come from Object::save, others are
 * built by hand with a single thing wrong, to check that loading raises IOException with a telling
 * message. VariableHolder is a small Object subclass that takes a class level of its own through
 * the same path.
 */
#include "DataSamples.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

using namespace Tamrel;
using ::testing::HasSubstr;

namespace ObjectIOTestClasses
{

TAMREL_DECLARE_PTR( VariableHolder )

// Holds one named variable the way primitives hold theirs: a class level
// with a sub-directory per variable, an int entry and sub-objects.
class VariableHolder : public Tamrel::Object
{
  public:
    // The overrides defined below, from isEqualTo to loadMembers, are declared by this macro, so
    // their signatures have to match what it declares.
    TAMREL_DECLARE_OBJECT( VariableHolder, Tamrel::Object )

    int interpolation = 0;
    // May hold a Data object of any class; the stored type name decides which one comes back on
    // loading.
    Tamrel::DataPtr data;
    Tamrel::IntVectorDataPtr indices;
};

TAMREL_DEFINE_OBJECT( VariableHolder, 1998 )

bool VariableHolder::isEqualTo( const Tamrel::Object *other ) const
{
    // The cast below is only valid for another VariableHolder, so the base comparison has to run
    // first and end the method when it fails.
    if( !Object::isEqualTo( other ) )
    {
        return false;
    }
    const auto *o = static_cast<const VariableHolder *>( other );
    // Compares the sub-objects by content, not by address. Both pointers of this object must be
    // set, because they are dereferenced without a check.
    return interpolation == o->interpolation && data->isEqualTo( o->data.get() ) &&
           indices->isEqualTo( o->indices.get() );
}

void VariableHolder::hash( Tamrel::MurmurHash &h ) const
{
    Object::hash( h );
}

std::size_t VariableHolder::memoryUsage() const
{
    return Object::memoryUsage();
}

// The base part is copied first. The cast relies on the caller passing another VariableHolder, and
// the two sub-objects go through the context instead of being assigned as pointers.
void VariableHolder::copyFrom( const Tamrel::Object *other, CopyContext &context )
{
    Object::copyFrom( other, context );
    const auto *o = static_cast<const VariableHolder *>( other );
    interpolation = o->interpolation;
    data = context.copy( o->data.get() );
    indices = context.copy( o->indices.get() );
}

void VariableHolder::saveMembers( SaveContext &context ) const
{
    Object::saveMembers( context );
    // Opens the class level with version 2. What comes back is the "data" directory inside that
    // level, so the variable ends up under VariableHolder/data/variables/P, with "ioVersion"
    // beside the inner "data".
    Tamrel::IndexedIOPtr container = context.container( "VariableHolder", 2 );
    Tamrel::IndexedIOPtr v = container->createSubdirectory( "variables" )->createSubdirectory( "P" );
    v->write( "interpolation", interpolation );
    // Each sub-object becomes a directory of its own under P, with its own "type" and "data". That
    // is why the path to the contents of this one ends in P/data/data.
    context.save( data.get(), v.get(), "data" );
    context.save( indices.get(), v.get(), "indices" );
}

void VariableHolder::loadMembers( LoadContext &context )
{
    Object::loadMembers( context );
    int version = 0;
    // The 2 is the newest version this code can read and has to keep up with the number in
    // saveMembers. A stored 3 raises an IOException; otherwise the stored number is returned in
    // `version`.
    Tamrel::ConstIndexedIOPtr container = context.container( "VariableHolder", version, 2 );
    Tamrel::ConstIndexedIOPtr v =
        LoadContext::requireDirectory( LoadContext::requireDirectory( container.get(), "variables" ).get(), "P" );
    // Checking kind and type before reading turns a missing or mistyped entry into an IOException
    // with a clear message.
    LoadContext::requireEntry( v.get(), "interpolation", Tamrel::IndexedIO::Int );
    v->read( "interpolation", interpolation );
    data = context.load<Tamrel::Data>( v.get(), "data" );
    // The template argument is the class that is accepted here. A stored FloatVectorData is
    // refused, whereas the load above takes any class derived from Data.
    indices = context.load<Tamrel::IntVectorData>( v.get(), "indices" );
}

} // namespace ObjectIOTestClasses

namespace
{

namespace fs = std::filesystem;

// A fresh scene-cache file per test, removed afterwards.
class ObjectIOTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name together keep test processes that run at the same time
        // out of each other's directories.
        m_dir =
            fs::path( ::testing::TempDir() ) / ( "ObjectIOTest_" + std::to_string( ::getpid() ) + "_" + info->name() );
        // A run that was killed skips TearDown, and process ids get reused, so leftovers have to
        // go before the directory is created.
        fs::remove_all( m_dir );
        fs::create_directories( m_dir );
        m_file = ( m_dir / "objects.scc" ).string();
    }

    void TearDown() override { fs::remove_all( m_dir ); }

    IndexedIOPtr openForWriting() { return IndexedIO::create( m_file, IndexedIO::rootPath, IndexedIO::Write ); }
    ConstIndexedIOPtr openForReading() { return IndexedIO::create( m_file, IndexedIO::rootPath, IndexedIO::Read ); }

    // Saves `objects` by name, closes the file and loads each back.
    std::vector<ObjectPtr> roundTrip( const std::vector<std::pair<std::string, ConstObjectPtr>> &objects )
    {
        {
            // The inner block ends the writer's life before the file is opened for reading, so the
            // loads work from what was really stored.
            IndexedIOPtr io = openForWriting();
            for( const auto &o : objects )
            {
                o.second->save( io, o.first );
            }
        }
        ConstIndexedIOPtr io = openForReading();
        std::vector<ObjectPtr> result;
        for( const auto &o : objects )
        {
            // Results are in the order of `objects`, so callers can compare the two lists index by
            // index.
            result.push_back( Object::load( io, o.first ) );
        }
        return result;
    }

    // Writes a store by hand, then checks that loading "x" from it raises
    // IOException mentioning `expected`.
    void expectLoadFailure( const std::function<void( IndexedIO * )> &write, const std::string &expected )
    {
        {
            // The callback gets a bare pointer while this handle stays the owner. Anything it
            // keeps must be gone when it returns, or the file would still be open for writing
            // below.
            IndexedIOPtr io = openForWriting();
            write( io.get() );
        }
        ConstIndexedIOPtr io = openForReading();
        try
        {
            Object::load( io, "x" );
            // Reached only when the load returned normally. An exception of another class is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "loaded without error; expected \"" << expected << "\"";
        }
        catch( const IOException &e )
        {
            EXPECT_THAT( e.what(), HasSubstr( expected ) );
        }
    }

    fs::path m_dir;
    std::string m_file;
};

TEST_F( ObjectIOTest, EveryClassRoundTrips )
{
    std::vector<std::pair<std::string, ConstObjectPtr>> objects;
    int seed = 0;
    for( const auto &entry : DataSamples::typeTable() )
    {
        // Creating by name uses the same names that files carry. If the class were not derived
        // from Data, the cast would give null and the assertion would stop the test.
        DataPtr data = runTimeCast<Data>( Object::create( entry.name ) );
        ASSERT_TRUE( data ) << entry.name;
        // The seed rises with each table entry, so the first class is filled from 1, the next from
        // 2 and so on, and neighbouring entries do not share a seed.
        DataSamples::setSample( data.get(), ++seed );
        if( entry.geometric )
        {
            // Cycles through the six interpretations 0 to 5. Seed 7, for example, gives 1, which
            // is Point.
            setGeometricInterpretation( data.get(), static_cast<GeometricData::Interpretation>( seed % 6 ) );
        }
        objects.emplace_back( entry.name, data );
        // Empty vectors and default values round-trip too.
        objects.emplace_back( std::string( entry.name ) + "Default", Object::create( entry.name ) );
    }
    const auto loaded = roundTrip( objects );
    for( std::size_t i = 0; i < objects.size(); ++i )
    {
        ASSERT_TRUE( loaded[i] ) << objects[i].first;
        EXPECT_STREQ( loaded[i]->typeName(), objects[i].second->typeName() );
        EXPECT_TRUE( loaded[i]->isEqualTo( objects[i].second.get() ) ) << objects[i].first;
        // Hashes are compared as well as contents, since a loaded object has to be recognised as
        // the same one by code that only looks at hashes.
        EXPECT_EQ( loaded[i]->hash(), objects[i].second->hash() ) << objects[i].first;
    }
}

TEST_F( ObjectIOTest, CompoundsRoundTripWithNesting )
{
    CompoundObjectPtr o = new CompoundObject;
    o->members()["data"] = new CompoundData( {
        { "points", new V3fVectorData( { Imath::V3f( 1, 2, 3 ), Imath::V3f( 4, 5, 6 ) }, GeometricData::Point ) },
        { "names", new InternedStringVectorData( { "a", "b" } ) },
        { "empty", new CompoundData },
    } );
    // Left empty on purpose, like the "empty" entry above: a compound without members still has to
    // come back as a compound.
    o->members()["inner"] = new CompoundObject;
    o->members()["flag"] = new BoolData( true );
    const auto loaded = roundTrip( { { "o", o } } );
    ASSERT_TRUE( loaded[0] );
    EXPECT_TRUE( loaded[0]->isEqualTo( o.get() ) );
    CompoundObjectPtr l = runTimeCast<CompoundObject>( loaded[0] );
    ASSERT_TRUE( l );
    // Asked for directly, so a lost interpretation shows up here even if the comparison above did
    // not look at it.
    EXPECT_EQ( l->member<CompoundData>( "data" )->member<V3fVectorData>( "points" )->getInterpretation(),
               GeometricData::Point );
}

TEST_F( ObjectIOTest, SavingAgainReplacesTheObject )
{
    {
        IndexedIOPtr io = openForWriting();
        // The temporary pointer owns the new object until the end of the statement, which is long
        // enough for the save.
        CompoundDataPtr( new CompoundData( { { "a", new IntData( 1 ) } } ) )->save( io, "x" );
        IntDataPtr( new IntData( 2 ) )->save( io, "x" );
    }
    ConstIndexedIOPtr io = openForReading();
    ObjectPtr loaded = Object::load( io, "x" );
    ASSERT_TRUE( runTimeCast<IntData>( loaded ) );
    EXPECT_EQ( runTimeCast<IntData>( loaded )->readable(), 2 );
    IndexedIO::EntryIDList ids;
    // The first save put a "CompoundDataBase" directory into x/data. Finding only "value" shows
    // that the second save removed the old contents and did not merge with them.
    io->subdirectory( "x" )->subdirectory( "data" )->entryIds( ids );
    EXPECT_EQ( ids, IndexedIO::EntryIDList{ "value" } );
}

// The layout is read directly from files by other code, entry by entry.
TEST_F( ObjectIOTest, HeaderLayoutIsExact )
{
    {
        CompoundDataPtr maya = new CompoundData;
        maya->writable()["frameRate"] = new FloatData( 30.0f );
        CompoundObjectPtr header = new CompoundObject;
        header->members()["maya"] = maya;
        IndexedIOPtr io = openForWriting();
        header->save( io, "header" );
    }
    ConstIndexedIOPtr io = openForReading();
    // Reads as object name, "data", class level, that level's "data", "members", member name, and
    // then the same again one object further in. The level of a CompoundData is named
    // CompoundDataBase although its type is "CompoundData", and FloatData has no class level, so
    // "value" sits directly in its "data".
    const IndexedIO::EntryPath valuePath = { "header",  "data",    "CompoundObject", "data",
                                             "members", "maya",    "data",           "CompoundDataBase",
                                             "data",    "members", "frameRate",      "data" };
    // With NullIfMissing a wrong path gives null, which the assertion reports as a test failure.
    ConstIndexedIOPtr valueDirectory = io->directory( valuePath, IndexedIO::NullIfMissing );
    ASSERT_TRUE( valueDirectory );
    EXPECT_EQ( valueDirectory->entry( "value" ).dataType(), IndexedIO::Float );
    float frameRate = 0;
    valueDirectory->read( "value", frameRate );
    EXPECT_EQ( frameRate, 30.0f );

    const std::pair<IndexedIO::EntryPath, std::string> types[] = {
        { { "header" }, "CompoundObject" },
        { { "header", "data", "CompoundObject", "data", "members", "maya" }, "CompoundData" },
        { { "header", "data", "CompoundObject", "data", "members", "maya", "data", "CompoundDataBase", "data",
            "members", "frameRate" },
          "FloatData" },
    };
    for( const auto &t : types )
    {
        std::string type;
        io->directory( t.first )->read( "type", type );
        EXPECT_EQ( type, t.second );
    }
    for( const IndexedIO::EntryPath &classPath :
         { IndexedIO::EntryPath{ "header", "data", "CompoundObject" },
           IndexedIO::EntryPath{ "header", "data", "CompoundObject", "data", "members", "maya", "data",
                                 "CompoundDataBase" } } )
    {
        ConstIndexedIOPtr classDirectory = io->directory( classPath );
        // Only the type of the version entry is checked here, so raising a version number does not
        // break this test.
        EXPECT_EQ( classDirectory->entry( "ioVersion" ).dataType(), IndexedIO::Int );
        EXPECT_EQ( classDirectory->entry( "data" ).entryType(), IndexedIO::Directory );
    }
}

TEST_F( ObjectIOTest, TypedDataValueEntries )
{
    {
        IndexedIOPtr io = openForWriting();
        V3fVectorDataPtr( new V3fVectorData( { Imath::V3f( 1, 2, 3 ), Imath::V3f( 4, 5, 6 ) }, GeometricData::Normal ) )
            ->save( io, "normals" );
        BoolVectorDataPtr( new BoolVectorData( { true, false, true } ) )->save( io, "bools" );
        M44dDataPtr( new M44dData( Imath::M44d().setTranslation( Imath::V3d( 7, 8, 9 ) ) ) )->save( io, "matrix" );
        QuatfDataPtr( new QuatfData( Imath::Quatf( 0.5f, 1, 2, 3 ) ) )->save( io, "quat" );
        InternedStringVectorDataPtr( new InternedStringVectorData( { "x", "y" } ) )->save( io, "tokens" );
        HalfVectorDataPtr( new HalfVectorData( { half( 1.5f ) } ) )->save( io, "halves" );
        Box3fVectorDataPtr( new Box3fVectorData( { Imath::Box3f( Imath::V3f( 0 ), Imath::V3f( 1 ) ) } ) )
            ->save( io, "boxes" );
    }
    ConstIndexedIOPtr io = openForReading();

    ConstIndexedIOPtr normals = io->directory( { "normals", "data" } );
    EXPECT_EQ( normals->entry( "value" ).dataType(), IndexedIO::FloatArray );
    std::vector<float> floats;
    normals->readArray( "value", floats );
    // Elements are flattened component by component: two V3f values become six floats, with
    // nothing in the file to mark the grouping.
    EXPECT_EQ( floats, ( std::vector<float>{ 1, 2, 3, 4, 5, 6 } ) );
    EXPECT_EQ( normals->entry( "interpretation" ).dataType(), IndexedIO::Int );
    int interpretation = 0;
    normals->read( "interpretation", interpretation );
    // 2 is the stored number for Normal. Existing files carry these numbers, so the enum values
    // must not be renumbered.
    EXPECT_EQ( interpretation, 2 );

    EXPECT_EQ( io->directory( { "bools", "data" } )->entry( "value" ).dataType(), IndexedIO::BoolArray );
    // The entry is written only for data that has an interpretation, so readers cannot count on it
    // being there.
    EXPECT_FALSE( io->directory( { "bools", "data" } )->hasEntry( "interpretation" ) );

    std::vector<double> matrix;
    io->directory( { "matrix", "data" } )->readArray( "value", matrix );
    // Stops the test before the indexing below could run past the end. Index 12 is the first value
    // of the fourth row, 3 * 4 + 0.
    ASSERT_EQ( matrix.size(), 16u );
    EXPECT_EQ( matrix[12], 7.0 ); // row by row: the translation is the last row
    EXPECT_EQ( matrix[14], 9.0 );

    std::vector<float> quat;
    io->directory( { "quat", "data" } )->readArray( "value", quat );
    EXPECT_EQ( quat, ( std::vector<float>{ 0.5f, 1, 2, 3 } ) ); // real part first

    EXPECT_EQ( io->directory( { "tokens", "data" } )->entry( "value" ).dataType(), IndexedIO::InternedStringArray );
    EXPECT_EQ( io->directory( { "halves", "data" } )->entry( "value" ).dataType(), IndexedIO::HalfArray );
    std::vector<float> box;
    io->directory( { "boxes", "data" } )->readArray( "value", box );
    // A box is stored as its three minimum components followed by its three maximum ones.
    EXPECT_EQ( box, ( std::vector<float>{ 0, 0, 0, 1, 1, 1 } ) );
}

// A subclass writing its own class level with entries and sub-objects,
// as the scene library's primitives do.
TEST_F( ObjectIOTest, ClassLevelsHoldEntriesAndSubObjects )
{
    ObjectIOTestClasses::VariableHolderPtr holder = new ObjectIOTestClasses::VariableHolder;
    holder->interpolation = 3;
    holder->data = new V3fVectorData( { Imath::V3f( 1 ) }, GeometricData::Point );
    holder->indices = new IntVectorData( { 0, 0 } );
    const auto loaded = roundTrip( { { "holder", holder } } );
    EXPECT_TRUE( loaded[0]->isEqualTo( holder.get() ) );

    ConstIndexedIOPtr io = openForReading();
    ConstIndexedIOPtr level = io->directory( { "holder", "data", "VariableHolder" } );
    int version = 0;
    level->read( "ioVersion", version );
    EXPECT_EQ( version, 2 );
    // The path starts at the root of the store even though the call is made on `level`, which is
    // why it repeats "holder", "data" and "VariableHolder".
    ConstIndexedIOPtr v = level->directory( { "holder", "data", "VariableHolder", "data", "variables", "P" } );
    int interpolation = 0;
    v->read( "interpolation", interpolation );
    EXPECT_EQ( interpolation, 3 );
    std::string type;
    v->subdirectory( "data" )->read( "type", type );
    EXPECT_EQ( type, "V3fVectorData" );
    v->directory( { "holder", "data", "VariableHolder", "data", "variables", "P", "data", "data" } )
        ->read( "interpretation", interpolation );
    // The variable still held 3 from the read before, so the 1 for Point can only come from the
    // entry just read.
    EXPECT_EQ( interpolation, 1 );
    EXPECT_TRUE( v->hasEntry( "indices" ) );

    // Wrong classes of sub-objects and newer versions are refused.
    {
        IndexedIOPtr w = openForWriting();
        holder->save( w, "wrong" );
        // A complete, valid holder was saved first and only its "indices" is replaced, so the
        // class of that sub-object is the one thing that can make the load fail.
        FloatVectorDataPtr( new FloatVectorData )
            ->save( w->directory( { "wrong", "data", "VariableHolder", "data", "variables", "P" } ), "indices" );
        holder->save( w, "newer" );
        // Overwrites the stored 2 with 3, one more than loadMembers accepts, and leaves everything
        // else valid.
        w->directory( { "newer", "data", "VariableHolder" } )->write( "ioVersion", 3 );
    }
    // Opened again because "wrong" and "newer" were saved after the first reader was opened.
    io = openForReading();
    EXPECT_THAT( [&] { Object::load( io, "wrong" ); }, ::testing::ThrowsMessage<IOException>( HasSubstr(
                                                           "is a \"FloatVectorData\", not a \"IntVectorData\"" ) ) );
    EXPECT_THAT( [&] { Object::load( io, "newer" ); },
                 ::testing::ThrowsMessage<IOException>( HasSubstr( "version 3, newer than the supported 2" ) ) );
}

// Writes the least that counts as an object named "x": a type name and an empty "data" directory.
// Cases then add their faulty part below "data", or leave it empty to test for missing contents.
void writeObjectHeader( IndexedIO *io, const std::string &type )
{
    IndexedIOPtr x = io->createSubdirectory( "x" );
    x->write( "type", type );
    x->createSubdirectory( "data" );
}

TEST_F( ObjectIOTest, HostileStoresRaiseIOException )
{
    struct Case
    {
        // Shown in failure messages to tell which case was running.
        const char *what;
        std::function<void( IndexedIO * )> write;
        // Only a part of the message, so the wording around it can change without breaking the
        // case.
        const char *expected;
    };
    // The cases go down the layout from the outside in: the object's directory, its type, its
    // data, then values, interpretations and class levels. Each store is valid up to its fault,
    // otherwise an earlier check would raise a different message.
    const Case cases[] = {
        { "no object", []( IndexedIO * ) {}, "missing directory" },
        { "object is a value", []( IndexedIO *io ) { io->write( "x", 1 ); }, "is a value" },
        { "no type", []( IndexedIO *io ) { io->createSubdirectory( "x" )->createSubdirectory( "data" ); },
          "missing entry" },
        { "type not a string",
          []( IndexedIO *io )
          {
              IndexedIOPtr x = io->createSubdirectory( "x" );
              // An Int entry under the right name, so the lookup succeeds and the type check is
              // what has to fail.
              x->write( "type", 22 );
              x->createSubdirectory( "data" );
          },
          "holds Int, not String" },
        { "unknown type", []( IndexedIO *io ) { writeObjectHeader( io, "NoSuchClass" ); }, "unknown type" },
        { "abstract type", []( IndexedIO *io ) { writeObjectHeader( io, "Data" ); }, "unknown type" },
        { "no data", []( IndexedIO *io ) { io->createSubdirectory( "x" )->write( "type", std::string( "IntData" ) ); },
          "missing directory" },
        { "data is a value",
          []( IndexedIO *io )
          {
              // The type is a real class here, so loading gets past the class lookup and fails on
              // "data" being an entry instead of a directory.
              IndexedIOPtr x = io->createSubdirectory( "x" );
              x->write( "type", std::string( "IntData" ) );
              x->write( "data", 1 );
          },
          "is a value" },
        { "no value", []( IndexedIO *io ) { writeObjectHeader( io, "FloatData" ); }, "missing entry" },
        { "value of the wrong type",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "FloatData" );
              io->directory( { "x", "data" } )->write( "value", 1 );
          },
          "holds Int, not Float" },
        { "scalar where an array belongs",
          []( IndexedIO *io )
          {
              // A V3fData is stored as an array of three floats, so a single Float is the wrong
              // type even though the component type matches.
              writeObjectHeader( io, "V3fData" );
              io->directory( { "x", "data" } )->write( "value", 1.0f );
          },
          "holds Float, not FloatArray" },
        { "vector length not a multiple of the components",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "V3fVectorData" );
              // Four floats make one V3f with one component left over.
              const float values[4] = { 1, 2, 3, 4 };
              io->directory( { "x", "data" } )->write( "value", values, 4 );
          },
          "not a multiple of 3" },
        { "vector scalar of the wrong length",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "M33fData" );
              // An M33f needs nine components. Three would be a whole row, but must not be taken
              // as a partial matrix.
              const float values[3] = { 1, 2, 3 };
              io->directory( { "x", "data" } )->write( "value", values, 3 );
          },
          "not a multiple of 9" },
        { "interpretation out of range",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "V2fData" );
              IndexedIOPtr data = io->directory( { "x", "data" } );
              // Two floats are a correct V2f value, so loading gets as far as the interpretation.
              const float values[2] = { 1, 2 };
              data->write( "value", values, 2 );
              // Valid numbers run from 0 to 5, so 17 has the right type and is refused for its
              // value alone.
              data->write( "interpretation", 17 );
          },
          "unknown geometric interpretation 17" },
        { "interpretation of the wrong type",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "V2fData" );
              IndexedIOPtr data = io->directory( { "x", "data" } );
              const float values[2] = { 1, 2 };
              data->write( "value", values, 2 );
              data->write( "interpretation", std::string( "Point" ) );
          },
          "holds String, not Int" },
        { "compound without its class level", []( IndexedIO *io ) { writeObjectHeader( io, "CompoundData" ); },
          "missing directory" },
        { "class level without version",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "CompoundObject" );
              // The class level and its inner "data" exist, and just the version beside them is
              // left out.
              io->directory( { "x", "data" } )->createSubdirectory( "CompoundObject" )->createSubdirectory( "data" );
          },
          "ioVersion" },
        { "members is a value",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "CompoundObject" );
              IndexedIOPtr c = io->directory( { "x", "data" } )->createSubdirectory( "CompoundObject" );
              // A version the class accepts is needed here, or the load would stop before it
              // looked at "members".
              c->write( "ioVersion", 1 );
              c->createSubdirectory( "data" )->write( "members", 1 );
          },
          "is a value" },
        { "member that is not an object",
          []( IndexedIO *io )
          {
              writeObjectHeader( io, "CompoundObject" );
              IndexedIOPtr c = io->directory( { "x", "data" } )->createSubdirectory( "CompoundObject" );
              c->write( "ioVersion", 1 );
              // A member has to be a directory with its own type and data; here "m" is a plain
              // double.
              c->createSubdirectory( "data" )->createSubdirectory( "members" )->write( "m", 1.0 );
          },
          "is a value" },
        { "compound data holding a non-data object",
          []( IndexedIO *io )
          {
              CompoundObjectPtr inner = new CompoundObject;
              CompoundDataPtr outer = new CompoundData;
              // Makes a second owner from the bare pointer, because save takes an owning one. This
              // works only as long as the reference count is kept in the object itself, since the
              // caller's handle owns it too.
              IndexedIOPtr root( io );
              outer->save( root, "x" );
              // Saved straight into the members directory that the empty outer object has just
              // written. The inner object is valid by itself and wrong only in this place.
              inner->save( io->directory( { "x", "data", "CompoundDataBase", "data", "members" } ), "m" );
          },
          "is a \"CompoundObject\", not a \"Data\"" },
        { "nesting deeper than any real object",
          []( IndexedIO *io )
          {
              IndexedIOPtr d( io );
              const char *name = "x";
              // Each turn adds one complete, valid CompoundObject and moves `d` to its members
              // directory, where the next turn puts its member. Only the first is named "x", the
              // name that gets loaded; the others are named "m". Depth is the only fault, so 600
              // has to stay above the limit of the loader.
              for( int i = 0; i < 600; ++i )
              {
                  d = d->createSubdirectory( name );
                  d->write( "type", std::string( "CompoundObject" ) );
                  IndexedIOPtr c = d->createSubdirectory( "data" )->createSubdirectory( "CompoundObject" );
                  c->write( "ioVersion", 1 );
                  d = c->createSubdirectory( "data" )->createSubdirectory( "members" );
                  name = "m";
              }
          },
          "nested more than" },
    };
    for( const Case &c : cases )
    {
        // The checks in expectLoadFailure sit on the same lines for all cases, so without this
        // trace a failure would not show which case it came from.
        SCOPED_TRACE( c.what );
        expectLoadFailure( c.write, c.expected );
    }
}

TEST_F( ObjectIOTest, EntryHelpersCheckKindAndType )
{
    {
        IndexedIOPtr io = openForWriting();
        IntDataPtr( new IntData( 3 ) )->save( io, "i" );
        io->createSubdirectory( "f" );
    }
    ConstIndexedIOPtr io = openForReading();
    // A saved object is a directory, so "i" exists but is of the wrong kind for an entry. This is
    // a different failure from the missing name two lines below.
    EXPECT_THROW( Object::LoadContext::requireEntry( io.get(), "i", IndexedIO::Int ), IOException );
    EXPECT_NO_THROW( Object::LoadContext::requireDirectory( io.get(), "i" ) );
    EXPECT_THROW( Object::LoadContext::requireDirectory( io.get(), "none" ), IOException );
    // A null store has to be reported as an IOException too, so callers can handle it like any
    // other failed load.
    EXPECT_THROW( Object::load( nullptr, "i" ), IOException );
}

} // namespace
