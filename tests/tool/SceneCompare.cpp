/*
 * Compares two scenes and returns one line of text for each difference found, so an empty list
 * means a match. The path runs from two file names, or two open locations, into a single
 * Comparison that walks both hierarchies in step and gathers its findings as it goes. At each pair
 * of locations it samples the data that can vary over the requested times, then checks tags and
 * child names before descending. The object comparison can be replaced through the options, by a
 * function that returns an empty string for a match, the form in which compareAsRead answers.
 */
#include "SceneCompare.h"

#include "TamrelUSD/PlugRegistration.h"

#include "Tamrel/IndexedIO.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/Primitive.h"

#include <algorithm>
#include <set>
#include <sstream>

using namespace TamrelScene;

namespace
{

const std::string g_objectTypeTagPrefix = "ObjectType:";

// Links the library, whose formats the host's scene registry then offers.
const bool g_registered = ( TamrelUSD::PlugRegistration::registerPlugins(), true );

std::string pathString( const SceneInterface &location )
{
    SceneInterface::Path path;
    location.path( path );
    std::string result;
    for( const auto &name : path )
    {
        result += "/" + name.string();
    }
    // The root has an empty path, so the loop adds nothing and "/" stands in for it.
    return result.empty() ? "/" : result;
}

// Returns the local tags without those that start with the object type prefix, sorted and free of
// duplicates, so the order in which a scene lists its tags doesn't matter.
std::set<std::string> ownTags( const SceneInterface &location )
{
    SceneInterface::NameList tags;
    location.readTags( tags, SceneInterface::LocalTag );
    std::set<std::string> result;
    for( const auto &tag : tags )
    {
        // Only the leading characters are compared, so "ObjectType:Mesh" is dropped. A tag shorter
        // than the prefix, such as "ObjectType", can't match and is kept.
        if( tag.string().compare( 0, g_objectTypeTagPrefix.size(), g_objectTypeTagPrefix ) != 0 )
        {
            result.insert( tag.string() );
        }
    }
    return result;
}

std::string join( const std::set<std::string> &names )
{
    std::string result;
    for( const auto &n : names )
    {
        // The separator goes in front of each name but the first: a and b give "[a, b]", and an
        // empty set gives "[]".
        result += ( result.empty() ? "" : ", " ) + n;
    }
    return "[" + result + "]";
}

class Comparison
{
  public:
    explicit Comparison( const ToolTest::CompareOptions &options ) : m_options( options ) {}

    // Compares one pair of locations and then recurses into their children. With no times in the
    // options, only tags and child names are checked.
    void compare( const SceneInterface &a, const SceneInterface &b )
    {
        // Differences are reported under the path in a, so a renamed location appears with its
        // name from before the renaming.
        const std::string where = pathString( a );
        for( double t : m_options.times )
        {
            compareAt( a, b, t, where );
        }
        if( ownTags( a ) != ownTags( b ) )
        {
            differ( where, "tags " + join( ownTags( a ) ) + " and " + join( ownTags( b ) ) );
        }
        SceneInterface::NameList aChildren;
        SceneInterface::NameList bChildren;
        a.childNames( aChildren );
        b.childNames( bChildren );
        std::vector<std::string> expected;
        for( const auto &name : aChildren )
        {
            expected.push_back( rename( name.string() ) );
        }
        std::vector<std::string> actual;
        for( const auto &name : bChildren )
        {
            actual.push_back( name.string() );
        }
        // Vectors are compared here rather than sets, so the order of the children counts as well
        // as their names.
        if( expected != actual )
        {
            differ( where, "children " + join( { expected.begin(), expected.end() } ) + " and " +
                               join( { actual.begin(), actual.end() } ) );
            // The loop below pairs children by index, which only holds when both lists have the
            // same length and order. After a mismatch, nothing beneath this location is compared.
            return;
        }
        for( std::size_t i = 0; i < aChildren.size(); ++i )
        {
            // Each side is asked for the child by its own name, since b's may be the renamed one.
            compare( *a.child( aChildren[i] ), *b.child( bChildren[i] ) );
        }
    }

    std::vector<std::string> differences;

  private:
    // Works on a single name, not on a whole path, and leaves it as it is if no function was
    // given.
    std::string rename( const std::string &name ) const { return m_options.rename ? m_options.rename( name ) : name; }

    void differ( const std::string &where, const std::string &what ) { differences.push_back( where + ": " + what ); }

    void compareAt( const SceneInterface &a, const SceneInterface &b, double t, const std::string &where )
    {
        std::ostringstream at;
        at << " at " << t;
        if( !a.readTransformAsMatrix( t ).equalWithAbsError( b.readTransformAsMatrix( t ), 1e-9 ) )
        {
            differ( where, "transforms differ" + at.str() );
        }
        if( m_options.bounds )
        {
            const Imath::Box3d ab = a.readBound( t );
            const Imath::Box3d bb = b.readBound( t );
            // Two empty boxes match whatever their corners hold. Corners are compared only if both
            // boxes have content, with a tolerance per component: 1.000001 matches 1, but 1.001
            // doesn't.
            if( ab.isEmpty() != bb.isEmpty() || ( !ab.isEmpty() && ( !ab.min.equalWithAbsError( bb.min, 1e-5 ) ||
                                                                     !ab.max.equalWithAbsError( bb.max, 1e-5 ) ) ) )
            {
                differ( where, "bounds differ" + at.str() );
            }
        }
        SceneInterface::NameList aNames;
        SceneInterface::NameList bNames;
        a.attributeNames( aNames );
        b.attributeNames( bNames );
        std::set<std::string> aSet;
        std::set<std::string> bSet;
        for( const auto &n : aNames )
        {
            aSet.insert( n.string() );
        }
        for( const auto &n : bNames )
        {
            bSet.insert( n.string() );
        }
        // Values are compared only once the name sets agree, so each name read below exists on
        // both sides.
        if( aSet != bSet )
        {
            differ( where, "attributes " + join( aSet ) + " and " + join( bSet ) );
        }
        else
        {
            for( const auto &name : aNames )
            {
                const Tamrel::ConstObjectPtr av = a.readAttribute( name, t );
                const Tamrel::ConstObjectPtr bv = b.readAttribute( name, t );
                // A null value on either side counts as a difference, and testing for it first
                // keeps the dereference valid.
                if( !av || !bv || !av->isEqualTo( bv.get() ) )
                {
                    differ( where, "attribute " + name.string() + " differs" + at.str() );
                }
            }
        }
        // Past this check either both locations have an object or neither does, so testing a alone
        // is enough below.
        if( a.hasObject() != b.hasObject() )
        {
            differ( where, a.hasObject() ? "object missing" : "object added" );
            return;
        }
        if( a.hasObject() )
        {
            const Tamrel::ConstObjectPtr ao = a.readObject( t );
            const Tamrel::ConstObjectPtr bo = b.readObject( t );
            if( !ao || !bo )
            {
                differ( where, "object not read" + at.str() );
                return;
            }
            // The function from the options gets references, which is why null objects have been
            // turned away above. Without one, the objects must be exactly equal.
            const std::string difference = m_options.objects ? m_options.objects( *ao, *bo )
                                                             : ( ao->isEqualTo( bo.get() ) ? "" : "objects differ" );
            if( !difference.empty() )
            {
                differ( where, difference + at.str() );
            }
        }
    }

    // Held by reference, so the options must outlive the Comparison.
    const ToolTest::CompareOptions &m_options;
};

} // namespace

std::vector<std::string> ToolTest::compareScenes( const SceneInterface &a, const SceneInterface &b,
                                                  const CompareOptions &options )
{
    Comparison comparison( options );
    comparison.compare( a, b );
    return comparison.differences;
}

// Returns an empty string for a match. Two cameras are compared setting by setting so that the
// text can name what differs; other pairs must be equal, except for the primitive indices treated
// below.
std::string ToolTest::compareAsRead( const Tamrel::Object &a, const Tamrel::Object &b )
{
    const auto *ca = Tamrel::runTimeCast<const Camera>( &a );
    const auto *cb = Tamrel::runTimeCast<const Camera>( &b );
    if( !ca || !cb )
    {
        if( a.isEqualTo( &b ) )
        {
            return "";
        }
        // Once a USD primvar has indices they apply at every time, so a
        // sample of a variable without them comes back with indices that
        // pick each value once, in order: the same variable to the host.
        const auto *pa = Tamrel::runTimeCast<const Primitive>( &a );
        const auto *pb = Tamrel::runTimeCast<const Primitive>( &b );
        if( !pa || !pb )
        {
            return "objects differ";
        }
        // The indices are removed from a copy, as b is const and must stay unchanged.
        const PrimitivePtr unindexed = pb->copy();
        for( auto &[name, variable] : unindexed->variables )
        {
            const auto original = pa->variables.find( name );
            // Indices are dropped only where b has them and a's variable of the same name doesn't.
            // Any other variable goes into the final comparison as it is.
            if( original == pa->variables.end() || original->second.indices || !variable.indices )
            {
                continue;
            }
            const std::vector<int> &indices = variable.indices->readable();
            bool inOrder = true;
            for( std::size_t i = 0; i < indices.size() && inOrder; ++i )
            {
                // Indices 0, 1, 2 pass and are dropped. With 0, 2, 1 the loop stops at position 1,
                // and the indices stay in place for the final comparison.
                inOrder = indices[i] == static_cast<int>( i );
            }
            if( inOrder )
            {
                variable.indices = nullptr;
            }
        }
        return unindexed->isEqualTo( pa ) ? "" : "objects differ";
    }
    std::string result;
    const auto differ = [&result]( bool same, const char *what )
    {
        if( !same )
        {
            // Builds a single text from all the mismatches, for example "camera aperture, fStop".
            result += ( result.empty() ? "camera " : ", " ) + std::string( what );
        }
    };
    differ( ca->getProjection() == cb->getProjection(), "projection" );
    differ( ca->getAperture() == cb->getAperture(), "aperture" );
    differ( ca->getApertureOffset() == cb->getApertureOffset(), "apertureOffset" );
    differ( ca->getFocalLength() == cb->getFocalLength(), "focalLength" );
    differ( ca->getFocalLengthWorldScale() == cb->getFocalLengthWorldScale(), "focalLengthWorldScale" );
    differ( ca->getClippingPlanes() == cb->getClippingPlanes(), "clippingPlanes" );
    differ( ca->getFStop() == cb->getFStop(), "fStop" );
    differ( ca->getFocusDistance() == cb->getFocusDistance(), "focusDistance" );
    differ( ca->getShutter() == cb->getShutter(), "shutter" );
    differ( ca->getResolution() == cb->getResolution(), "resolution" );
    differ( ca->getPixelAspectRatio() == cb->getPixelAspectRatio(), "pixelAspectRatio" );
    differ( ca->getFilmFit() == cb->getFilmFit(), "filmFit" );
    for( const auto &[name, value] : ca->parameters()->readable() )
    {
        const auto other = cb->parameters()->readable().find( name );
        // The end test comes first, so a parameter that b lacks is reported without its iterator
        // being dereferenced.
        differ( other != cb->parameters()->readable().end() && value->isEqualTo( other->second.get() ), name.c_str() );
    }
    return result;
}

std::vector<std::string> ToolTest::compareFiles( const std::string &a, const std::string &b,
                                                 const CompareOptions &options )
{
    const ConstSceneInterfacePtr sa = SceneInterface::create( a, Tamrel::IndexedIO::Read );
    const ConstSceneInterfacePtr sb = SceneInterface::create( b, Tamrel::IndexedIO::Read );
    return compareScenes( *sa, *sb, options );
}
