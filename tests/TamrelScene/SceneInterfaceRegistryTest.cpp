/*
 * Checks how scene formats are registered by file extension and opened through SceneInterface, and
 * pins the constants, base hashes and virtual function order that other code builds on. Small fake
 * scenes are registered by static objects before the tests run; SceneInterface::create then picks
 * one by extension and mode, and the tests read back the arguments it passed on. The registry is
 * shared by the whole program and one test adds an extension of its own, so the extension lists
 * are searched for entries and not compared whole.
 */
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneInterface.h"

#include "Tamrel/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

using namespace TamrelScene;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace
{

// The smallest concrete scene: it remembers how it was opened, so the tests
// can see which creator ran with which arguments. Everything else is empty.
class RecordingScene : public SceneInterface
{
  public:
    // The format label comes from the derived class or from the registered creator, so a test can
    // tell from the scene which of them built it.
    RecordingScene( const std::string &fileName, unsigned mode, const std::string &format )
        : m_fileName( fileName ), m_mode( mode ), m_format( format )
    {
    }

    // Gives the bits exactly as the creator got them, with no masking, so a combined mode can be
    // checked too.
    unsigned mode() const { return m_mode; }
    const std::string &format() const { return m_format; }

    std::string fileName() const override { return m_fileName; }
    Name name() const override { return Name( "/" ); }
    // An empty path means the root, in line with the empty SceneInterface::rootPath checked
    // further down.
    void path( Path &p ) const override { p.clear(); }
    bool hasBound() const override { return false; }
    Imath::Box3d readBound( double ) const override { return Imath::Box3d(); }
    void writeBound( const Imath::Box3d &, double ) override {}
    Tamrel::DataPtr readTransform( double ) const override { return nullptr; }
    Imath::M44d readTransformAsMatrix( double ) const override { return Imath::M44d(); }
    void writeTransform( const Tamrel::Data *, double ) override {}
    bool hasAttribute( const Name & ) const override { return false; }
    void attributeNames( NameList &attrs ) const override { attrs.clear(); }
    Tamrel::ConstObjectPtr readAttribute( const Name &, double ) const override { return nullptr; }
    void writeAttribute( const Name &, const Tamrel::Object *, double ) override {}
    bool hasTag( const Name &, int ) const override { return false; }
    void readTags( NameList &tags, int ) const override { tags.clear(); }
    void writeTags( const NameList & ) override {}
    NameList setNames( bool ) const override { return NameList(); }
    Tamrel::PathMatcher readSet( const Name &, bool, const Tamrel::Canceller * ) const override
    {
        return Tamrel::PathMatcher();
    }
    void writeSet( const Name &, const Tamrel::PathMatcher & ) override {}
    bool hasObject() const override { return false; }
    Tamrel::ConstObjectPtr readObject( double, const Tamrel::Canceller * ) const override { return nullptr; }
    PrimitiveVariableMap readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &,
                                                       double ) const override
    {
        return PrimitiveVariableMap();
    }
    void writeObject( const Tamrel::Object *, double ) override {}
    bool hasChild( const Name & ) const override { return false; }
    void childNames( NameList & ) const override {}
    // The MissingBehaviour is ignored and the result is null in every case, so tests cannot walk
    // below this scene.
    SceneInterfacePtr child( const Name &, MissingBehaviour ) override { return nullptr; }
    ConstSceneInterfacePtr child( const Name &, MissingBehaviour ) const override { return nullptr; }
    SceneInterfacePtr createChild( const Name & ) override { return nullptr; }
    SceneInterfacePtr scene( const Path &, MissingBehaviour ) override { return nullptr; }
    ConstSceneInterfacePtr scene( const Path &, MissingBehaviour ) const override { return nullptr; }

  private:
    std::string m_fileName;
    unsigned m_mode;
    std::string m_format;
};

// Two formats registered the way real ones are: through static
// descriptions, one taking the mode as `unsigned`, one as `OpenMode`.
class ReadWriteScene : public RecordingScene
{
  public:
    // Takes the mode as plain bits, so a combination of flags needs no conversion on its way to
    // the base.
    ReadWriteScene( const std::string &fileName, unsigned mode ) : RecordingScene( fileName, mode, "rw" ) {}
};

class ReadOnlyScene : public RecordingScene
{
  public:
    // Takes the enum itself, so the description has to turn the creator's unsigned mode into an
    // OpenMode first; it converts back to unsigned for the base class.
    ReadOnlyScene( const std::string &fileName, Tamrel::IndexedIO::OpenMode mode )
        : RecordingScene( fileName, mode, "ro" )
    {
    }
};

// Constructing the object is what registers the format; nothing refers to it afterwards. The
// second argument is the full set of modes that create() may accept for the extension.
const SceneInterface::FileFormatDescription<ReadWriteScene>
    g_readWriteDescription( ".h3arw", Tamrel::IndexedIO::Read | Tamrel::IndexedIO::Write );
// Registered without the dot, which must mean the same.
const SceneInterface::FileFormatDescription<ReadOnlyScene> g_readOnlyDescription( "h3aro", Tamrel::IndexedIO::Read );

// The result is borrowed from the scene and must not outlive the caller's pointer to it. A
// function that returns a value cannot use the ASSERT macros, so a scene of another class is
// recorded as a failure and null is returned.
const RecordingScene *recording( const SceneInterfacePtr &scene )
{
    const RecordingScene *r = dynamic_cast<const RecordingScene *>( scene.get() );
    EXPECT_NE( r, nullptr );
    return r;
}

TEST( SceneInterfaceRegistryTest, CreatePicksTheCreatorOfTheExtensionAndPassesItsArguments )
{
    // The directory has a dot as well, so this also shows that the extension is taken from the end
    // of the name and not from the first dot.
    SceneInterfacePtr rw = SceneInterface::create( "/tmp/some.dir/scene.h3arw", Tamrel::IndexedIO::Write );
    // ASSERT and not EXPECT, because the lines below dereference the scene.
    ASSERT_TRUE( rw );
    EXPECT_EQ( recording( rw )->format(), "rw" );
    EXPECT_EQ( rw->fileName(), "/tmp/some.dir/scene.h3arw" );
    EXPECT_EQ( recording( rw )->mode(), unsigned( Tamrel::IndexedIO::Write ) );

    SceneInterfacePtr ro = SceneInterface::create( "relative.h3aro", Tamrel::IndexedIO::Read );
    ASSERT_TRUE( ro );
    EXPECT_EQ( recording( ro )->format(), "ro" );
    EXPECT_EQ( recording( ro )->mode(), unsigned( Tamrel::IndexedIO::Read ) );

    // Several modes at once go through when the format has them all.
    SceneInterfacePtr both = SceneInterface::create( "x.h3arw", Tamrel::IndexedIO::Read | Tamrel::IndexedIO::Write );
    // Read and Write are separate bits that combine to 3, and the creator must get both, not just
    // the first one that matched.
    EXPECT_EQ( recording( both )->mode(), 3u );
}

TEST( SceneInterfaceRegistryTest, UnknownExtensionsAreRefusedNamingTheFile )
{
    const char *fileNames[] = {
        "/tmp/scene.nosuchformat",
        // No extension at all, though a directory has a dot.
        "/tmp/a.h3arw/scene",
        "scene",
        // The extension is the text after the last dot only.
        "scene.h3arw.bak",
    };
    for( const char *fileName : fileNames )
    {
        // A plain EXPECT_THROW could not look at the message, which has to name the file. An
        // exception of another type is not caught here and fails the test.
        try
        {
            SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
            ADD_FAILURE() << "no exception for " << fileName;
        }
        catch( const Tamrel::IOException &e )
        {
            EXPECT_THAT( e.what(), AllOf( HasSubstr( fileName ), HasSubstr( "unknown extension" ) ) );
        }
    }
}

TEST( SceneInterfaceRegistryTest, ModesTheFormatLacksAreRefused )
{
    // The format has Read only. Read with Write is refused because one of its bits is missing,
    // even though the other is there. Zero needs a refusal of its own: a check that merely looks
    // for missing bits would let it through.
    const unsigned modes[] = {
        Tamrel::IndexedIO::Write,
        Tamrel::IndexedIO::Append,
        Tamrel::IndexedIO::Read | Tamrel::IndexedIO::Write,
        0,
    };
    for( unsigned mode : modes )
    {
        try
        {
            SceneInterface::create( "/tmp/readonly.h3aro", mode );
            ADD_FAILURE() << "no exception for mode " << mode;
        }
        catch( const Tamrel::IOException &e )
        {
            EXPECT_THAT( e.what(), AllOf( HasSubstr( "/tmp/readonly.h3aro" ), HasSubstr( "not supported" ),
                                          HasSubstr( std::to_string( mode ) ) ) );
        }
    }
    // Having both Read and Write does not imply Append, which must be registered by itself.
    EXPECT_THROW( SceneInterface::create( "/tmp/rw.h3arw", Tamrel::IndexedIO::Append ), Tamrel::IOException );
}

TEST( SceneInterfaceRegistryTest, SupportedExtensionsFilterByMode )
{
    auto has = []( const std::vector<std::string> &list, const std::string &e )
    { return std::find( list.begin(), list.end(), e ) != list.end(); };
    // Without an argument no mode filters the list. The extension registered as "h3aro" is
    // expected with its dot, so the registry has to bring both spellings to one form.
    const std::vector<std::string> all = SceneInterface::supportedExtensions();
    EXPECT_TRUE( has( all, ".h3arw" ) );
    EXPECT_TRUE( has( all, ".h3aro" ) );
    EXPECT_TRUE( std::is_sorted( all.begin(), all.end() ) );

    // With a mode, only formats that have it remain: the read-only one drops out here, and for
    // Append the read-write one does too.
    const std::vector<std::string> writable = SceneInterface::supportedExtensions( Tamrel::IndexedIO::Write );
    EXPECT_TRUE( has( writable, ".h3arw" ) );
    EXPECT_FALSE( has( writable, ".h3aro" ) );
    EXPECT_FALSE( has( SceneInterface::supportedExtensions( Tamrel::IndexedIO::Append ), ".h3arw" ) );
}

TEST( SceneInterfaceRegistryTest, LaterRegistrationsReplaceEarlierOnesAndBadOnesAreRefused )
{
    // Counts the runs of the second creator. Together with the label "replaced" it shows which of
    // the two registrations was used.
    int calls = 0;
    // This creator returns null, so it could not produce the scene expected below if it were still
    // the one in use.
    SceneInterface::registerCreator( ".h3areplaced", Tamrel::IndexedIO::Read,
                                     []( const std::string &, unsigned ) { return SceneInterfacePtr(); } );
    // The missing dot is deliberate: both spellings must reach the same entry, or this would add a
    // second one and replace nothing.
    SceneInterface::registerCreator( "h3areplaced", Tamrel::IndexedIO::Read | Tamrel::IndexedIO::Write,
                                     [&calls]( const std::string &f, unsigned m )
                                     {
                                         ++calls;
                                         return SceneInterfacePtr( new RecordingScene( f, m, "replaced" ) );
                                     } );
    // Opened for Write, which the first registration did not have, so success shows that the modes
    // were replaced along with the creator.
    SceneInterfacePtr s = SceneInterface::create( "a.h3areplaced", Tamrel::IndexedIO::Write );
    EXPECT_EQ( calls, 1 );
    EXPECT_EQ( recording( s )->format(), "replaced" );

    // Bad registrations throw InvalidArgumentException at once, unlike failed opens, which throw
    // IOException. An extension with no text is refused, and so is a default-constructed creator.
    EXPECT_THROW( SceneInterface::registerCreator( "", Tamrel::IndexedIO::Read,
                                                   []( const std::string &, unsigned )
                                                   { return SceneInterfacePtr(); } ),
                  Tamrel::InvalidArgumentException );
    EXPECT_THROW( SceneInterface::registerCreator( ".h3anull", Tamrel::IndexedIO::Read, SceneInterface::CreatorFn() ),
                  Tamrel::InvalidArgumentException );
}

TEST( SceneInterfaceRegistryTest, NumbersAndNamesAreTheAgreedOnes )
{
    // The ids are compared with literal numbers, so a renumbering fails here even if the code
    // agrees with itself.
    EXPECT_EQ( SceneInterface::staticTypeId(), 108090 );
    EXPECT_STREQ( SceneInterface::staticTypeName(), "SceneInterface" );
    EXPECT_EQ( SampledSceneInterface::staticTypeId(), 108091 );
    EXPECT_EQ( SampledSceneInterface::baseTypeId(), SceneInterface::staticTypeId() );
    EXPECT_EQ( SceneInterface::visibilityName.string(), "scene:visible" );
    EXPECT_TRUE( SceneInterface::rootPath.empty() );

    // The enumerators are pinned by value as well, so inserting or reordering one shows up as a
    // failure.
    EXPECT_EQ( SceneInterface::ThrowIfMissing, 0 );
    EXPECT_EQ( SceneInterface::NullIfMissing, 1 );
    EXPECT_EQ( SceneInterface::CreateIfMissing, 2 );
    EXPECT_EQ( SceneInterface::HierarchyHash, 5 );
    // The three filters together set the lowest three bits, 4 + 2 + 1 = 7, which must be the same
    // as EveryTag.
    EXPECT_EQ( SceneInterface::DescendantTag | SceneInterface::LocalTag | SceneInterface::AncestorTag,
               SceneInterface::EveryTag );
    EXPECT_EQ( SceneInterface::EveryTag, 7 );

    // RecordingScene overrides none of the type functions, so the answers come from SceneInterface
    // itself: it is an instance of the base but not of the sampled scene.
    SceneInterfacePtr s = SceneInterface::create( "x.h3arw", Tamrel::IndexedIO::Read );
    EXPECT_TRUE( s->isInstanceOf( SceneInterface::staticTypeId() ) );
    EXPECT_TRUE( s->isInstanceOf( "SceneInterface" ) );
    EXPECT_FALSE( s->isInstanceOf( SampledSceneInterface::staticTypeId() ) );
}

TEST( SceneInterfaceRegistryTest, BaseHashesSeparateEveryKindOfHash )
{
    SceneInterfacePtr s = SceneInterface::create( "x.h3arw", Tamrel::IndexedIO::Read );
    // Shared by both loops, so a set's hash must differ from the hashes of the node as well as
    // from those of other sets.
    std::set<std::string> seen;
    // Relies on the hash types being consecutive numbers from TransformHash to HierarchyHash; a
    // type added after HierarchyHash would not be visited.
    for( int type = SceneInterface::TransformHash; type <= SceneInterface::HierarchyHash; ++type )
    {
        Tamrel::MurmurHash h;
        s->hash( static_cast<SceneInterface::HashType>( type ), 1.0, h );
        // A hash equal to a fresh one would mean that the base had added nothing to it.
        EXPECT_NE( h, Tamrel::MurmurHash() );
        // insert() reports false in `second` when the value is already there, which is how a
        // collision between two kinds shows.
        EXPECT_TRUE( seen.insert( h.toString() ).second ) << "hash type " << type;

        // The base leaves the time to the overrides, and is repeatable.
        Tamrel::MurmurHash again;
        s->hash( static_cast<SceneInterface::HashType>( type ), 2.0, again );
        EXPECT_EQ( h, again );
    }
    for( const char *setName : { "a", "b", "" } )
    {
        Tamrel::MurmurHash h;
        s->hashSet( setName, h );
        EXPECT_TRUE( seen.insert( h.toString() ).second ) << "set " << setName;
    }
}

#if defined( __GNUC__ ) && !defined( _MSC_VER )

// Under the Itanium C++ ABI a pointer to a virtual member function holds
// one plus the byte offset of its entry in the table of virtual functions.
template<typename F>
std::ptrdiff_t slotOf( F f )
{
    // The pointer is expected to be two words: the function entry and an adjustment of `this`.
    // Another layout stops the build instead of giving wrong slots.
    static_assert( sizeof( F ) == 2 * sizeof( std::ptrdiff_t ) );
    std::ptrdiff_t raw = 0;
    // Copies the first word only, the one that holds the entry; memcpy is used because a member
    // pointer cannot be cast to an integer.
    std::memcpy( &raw, &f, sizeof( raw ) );
    EXPECT_EQ( raw % 2, 1 ) << "not a virtual function";
    // Counted from 1, as the two destructor entries are slots 1 and 2.
    return ( raw - 1 ) / static_cast<std::ptrdiff_t>( sizeof( void * ) ) + 1;
}

// Scenes are implemented in libraries built separately from this one, so
// the order of the virtual functions is part of the interface.
TEST( SceneInterfaceRegistryTest, VirtualFunctionsSitInTheirAgreedSlots )
{
    using S = SceneInterface;
    using Name = S::Name;
    // With 8-byte pointers the destructor entries lie at offsets 0 and 8 and typeId at 16, so the
    // raw value is 17 and the slot is (17 - 1) / 8 + 1 = 3.
    EXPECT_EQ( slotOf( &S::typeId ), 3 );
    EXPECT_EQ( slotOf( &S::typeName ), 4 );
    // The cast selects one overload; the bare name would not tell slotOf which function is meant.
    EXPECT_EQ( slotOf( static_cast<bool ( S::* )( Tamrel::TypeId ) const>( &S::isInstanceOf ) ), 5 );
    EXPECT_EQ( slotOf( static_cast<bool ( S::* )( const char * ) const>( &S::isInstanceOf ) ), 6 );
    EXPECT_EQ( slotOf( &S::fileName ), 7 );
    EXPECT_EQ( slotOf( &S::name ), 8 );
    EXPECT_EQ( slotOf( &S::path ), 9 );
    EXPECT_EQ( slotOf( &S::hasBound ), 10 );
    EXPECT_EQ( slotOf( &S::readBound ), 11 );
    EXPECT_EQ( slotOf( &S::writeBound ), 12 );
    EXPECT_EQ( slotOf( &S::readTransform ), 13 );
    EXPECT_EQ( slotOf( &S::readTransformAsMatrix ), 14 );
    EXPECT_EQ( slotOf( &S::writeTransform ), 15 );
    EXPECT_EQ( slotOf( &S::hasAttribute ), 16 );
    EXPECT_EQ( slotOf( &S::attributeNames ), 17 );
    EXPECT_EQ( slotOf( &S::readAttribute ), 18 );
    EXPECT_EQ( slotOf( &S::writeAttribute ), 19 );
    EXPECT_EQ( slotOf( &S::hasTag ), 20 );
    EXPECT_EQ( slotOf( &S::readTags ), 21 );
    EXPECT_EQ( slotOf( &S::writeTags ), 22 );
    EXPECT_EQ( slotOf( &S::setNames ), 23 );
    EXPECT_EQ( slotOf( &S::readSet ), 24 );
    EXPECT_EQ( slotOf( &S::writeSet ), 25 );
    // Has a base implementation, which RecordingScene leaves alone, but it takes a slot like the
    // pure ones. A function inserted before it would push it and everything after it one slot on,
    // and libraries built earlier would call the wrong entries.
    EXPECT_EQ( slotOf( &S::hashSet ), 26 );
    EXPECT_EQ( slotOf( &S::hasObject ), 27 );
    EXPECT_EQ( slotOf( &S::readObject ), 28 );
    EXPECT_EQ( slotOf( &S::readObjectPrimitiveVariables ), 29 );
    EXPECT_EQ( slotOf( &S::writeObject ), 30 );
    EXPECT_EQ( slotOf( &S::hasChild ), 31 );
    EXPECT_EQ( slotOf( &S::childNames ), 32 );
    // The const and non-const overloads are separate virtual functions with a slot each, so their
    // relative order counts too.
    EXPECT_EQ( slotOf( static_cast<SceneInterfacePtr ( S::* )( const Name &, S::MissingBehaviour )>( &S::child ) ),
               33 );
    EXPECT_EQ(
        slotOf( static_cast<ConstSceneInterfacePtr ( S::* )( const Name &, S::MissingBehaviour ) const>( &S::child ) ),
        34 );
    EXPECT_EQ( slotOf( &S::createChild ), 35 );
    EXPECT_EQ( slotOf( static_cast<SceneInterfacePtr ( S::* )( const S::Path &, S::MissingBehaviour )>( &S::scene ) ),
               36 );
    EXPECT_EQ( slotOf( static_cast<ConstSceneInterfacePtr ( S::* )( const S::Path &, S::MissingBehaviour ) const>(
                   &S::scene ) ),
               37 );
    EXPECT_EQ( slotOf( &S::hash ), 38 );

    // The sampled scene's additions follow, in their own agreed order.
    using T = SampledSceneInterface;
    // These start right after the last slot of the base, 38. A virtual function added even at the
    // end of SceneInterface would take 39 and move all eight of them.
    EXPECT_EQ( slotOf( &T::numBoundSamples ), 39 );
    EXPECT_EQ( slotOf( &T::numTransformSamples ), 40 );
    EXPECT_EQ( slotOf( &T::numAttributeSamples ), 41 );
    EXPECT_EQ( slotOf( &T::numObjectSamples ), 42 );
    EXPECT_EQ( slotOf( &T::boundSampleTime ), 43 );
    EXPECT_EQ( slotOf( &T::transformSampleTime ), 44 );
    EXPECT_EQ( slotOf( &T::attributeSampleTime ), 45 );
    EXPECT_EQ( slotOf( &T::objectSampleTime ), 46 );
}

#endif

} // namespace
