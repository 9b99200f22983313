#ifndef TAMRELSCENE_SCENECACHE_H
#define TAMRELSCENE_SCENECACHE_H

#include "TamrelScene/SampledSceneInterface.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( SceneCache )

/// The scene cache: a sampled scene stored in a `Tamrel::IndexedIO` file
/// (extension ".scc", modes read and write).
///
/// Every location has its own samples of transform (double 4x4 matrices),
/// bound, each attribute and its object. Reading between two samples blends
/// them: transforms by decomposing them into scale, shear, rotation (slerp)
/// and translation, bounds and numeric attributes linearly, objects linearly
/// when both samples have the same topology and variable layout (otherwise
/// the earlier sample is returned). Times outside the sampled range read the
/// first or last sample.
///
/// File layout (each name a directory or entry of the store):
///
///     "header"          a CompoundObject; its CompoundData member "maya"
///                       holds the FloatData "frameRate"
///     "sampleTimes"/k   arrays of sample times in seconds (doubles), shared
///                       by every quantity with the same times
///     "root"            the root location; a location's child is at
///                       <location>/"children"/<name>, in the child order
///
///     <location>/"transform"   "sampleTimes" (uint64, the index k of the
///                              times), "values" (16 doubles per sample)
///     <location>/"bound"       "sampleTimes", "values" (min then max, 6
///                              doubles per sample)
///     <location>/"object"      "sampleTimes" and the objects saved as "0",
///                              "1", ... (`Tamrel::Object::save`)
///     <location>/"attributes"/<name>   as "object"
///     <location>/"tags"        InternedString arrays "local", "descendant"
///                              and "ancestor"
///     <location>/"sets"/<name> "lengths" (uint64 per path) and "names" (the
///                              path elements one after another)
///     <location>/"descendantSetNames"  names of the sets stored below
///
/// Writing saves objects and attribute values as they come and keeps the
/// small per-location data in memory until the location is complete: when
/// no location object of it is left and its children are complete. It is
/// then written (with the bound, when none was written, computed from its
/// object and children, and the tags seen from above and below) and leaves
/// memory, so that a writer that lets locations go as it is done with them
/// holds the locations it is on, not the scene. A complete location asked
/// for again (`child`, `scene`) is read back and stays in memory until the
/// file is closed; ancestors tagged after their descendants were complete
/// have those descendants' ancestor tags brought up to date. What is left
/// goes to the file when the last location object of the file is released
/// (or at `close`). A computed bound lists its "values" before its
/// "sampleTimes", a written one after (readers look entries up by name; the
/// order tells a location read back to compute its bound again). A file
/// opened for reading is never modified, and its locations may be read from
/// several threads at once.
class SceneCache : public SampledSceneInterface
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( SceneCache, SampledSceneInterface )

    /// Opens `fileName` for reading (`Tamrel::IndexedIO::Read`) or creates it
    /// (`Tamrel::IndexedIO::Write`), giving the root location. Other modes
    /// throw `Tamrel::InvalidArgumentException`; a file that cannot be opened
    /// or is not a valid scene cache throws `Tamrel::IOException`.
    SceneCache( const std::string &fileName, unsigned mode );
    ~SceneCache() override;

    /// \name Identity
    //@{
    std::string fileName() const override;
    /// The root is called "/".
    Name name() const override;
    void path( Path &p ) const override;
    //@}

    /// \name Bound and transform
    //@{
    bool hasBound() const override;
    Imath::Box3d readBound( double time ) const override;
    void writeBound( const Imath::Box3d &bound, double time ) override;
    /// M44dData; the identity for a location without transform samples.
    Tamrel::DataPtr readTransform( double time ) const override;
    Imath::M44d readTransformAsMatrix( double time ) const override;
    /// Takes M44dData (M44fData is widened).
    void writeTransform( const Tamrel::Data *transform, double time ) override;
    //@}

    /// \name Attributes
    //@{
    bool hasAttribute( const Name &name ) const override;
    /// In the order they were first written.
    void attributeNames( NameList &attrs ) const override;
    Tamrel::ConstObjectPtr readAttribute( const Name &name, double time ) const override;
    void writeAttribute( const Name &name, const Tamrel::Object *attribute, double time ) override;
    //@}

    /// \name Tags and sets
    //@{
    bool hasTag( const Name &name, int filter = LocalTag ) const override;
    void readTags( NameList &tags, int filter = LocalTag ) const override;
    void writeTags( const NameList &tags ) override;
    NameList setNames( bool includeDescendantSets = true ) const override;
    Tamrel::PathMatcher readSet( const Name &name, bool includeDescendantSets = true,
                                 const Tamrel::Canceller *canceller = nullptr ) const override;
    /// Replaces the set of that name stored at this location.
    void writeSet( const Name &name, const Tamrel::PathMatcher &set ) override;
    void hashSet( const Name &setName, Tamrel::MurmurHash &h ) const override;
    //@}

    /// \name Object
    //@{
    bool hasObject() const override;
    /// Null, with a warning, for an object stored damaged (a mesh whose
    /// vertex ids point past its points, curves whose counts do not add up
    /// to theirs): `Tamrel::DamagedDataException` from its loading.
    Tamrel::ConstObjectPtr readObject( double time, const Tamrel::Canceller *canceller = nullptr ) const override;
    PrimitiveVariableMap readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames,
                                                       double time ) const override;
    /// Also tags the location "ObjectType:<type name>".
    void writeObject( const Tamrel::Object *object, double time ) override;
    //@}

    /// \name Hierarchy
    //@{
    bool hasChild( const Name &name ) const override;
    void childNames( NameList &childNames ) const override;
    SceneInterfacePtr child( const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing ) override;
    ConstSceneInterfacePtr child( const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing ) const override;
    SceneInterfacePtr createChild( const Name &name ) override;
    SceneInterfacePtr scene( const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing ) override;
    ConstSceneInterfacePtr scene( const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing ) const override;
    //@}

    void hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const override;

    /// \name Samples
    //@{
    std::size_t numBoundSamples() const override;
    std::size_t numTransformSamples() const override;
    std::size_t numAttributeSamples( const Name &name ) const override;
    std::size_t numObjectSamples() const override;
    double boundSampleTime( std::size_t sampleIndex ) const override;
    double transformSampleTime( std::size_t sampleIndex ) const override;
    double attributeSampleTime( const Name &name, std::size_t sampleIndex ) const override;
    double objectSampleTime( std::size_t sampleIndex ) const override;
    //@}

    /// \name Scene-cache specific
    //@{
    /// The frame rate of the header (24 when the file has none).
    float frameRate() const;
    /// Sets the frame rate written into the header (write mode).
    void setFrameRate( float framesPerSecond );
    /// Tags that the location's descendants carry without being in this
    /// file (a link to another file stores the linked file's tags this way):
    /// this location and its ancestors answer them for `DescendantTag`.
    void writeDescendantTags( const NameList &tags );
    /// The store of the file opened for reading: the top directory of its
    /// `Tamrel::IndexedIO` (holding "header", "sampleTimes" and "root"), the
    /// one every location of this file reads from. Entries read through it
    /// come from the same opened file as the scene's own values, even after
    /// the file's name was given to another file (replaced by rename), so a
    /// caller that reads both never sees two files mixed. Null for a file
    /// opened for writing.
    Tamrel::ConstIndexedIOPtr indexedIO() const;
    /// Writes the whole file now and throws `Tamrel::IOException` when that
    /// fails. Afterwards every location of the file refuses writes. Without
    /// it, the file is written when its last location is released and a
    /// failure is reported as an error message.
    void close();
    //@}

    struct ReadFile;
    struct ReadLocation;
    struct WriteFile;
    struct WriteNode;

  private:
    explicit SceneCache( std::shared_ptr<const ReadLocation> location );
    SceneCache( std::shared_ptr<WriteFile> file, WriteNode *node );

    // Throw unless the file was opened for that.
    const ReadLocation &reading( const char *what ) const;
    WriteNode &writing( const char *what ) const;
    // The file's lock, for a change of this location; throws unless the
    // file was opened for writing and is not closed.
    std::unique_lock<std::mutex> lockForWriting( const char *what ) const;
    [[noreturn]] void throwSampleIndex( const char *what, std::size_t index, std::size_t size ) const;
    double sampleTime( const char *what, const std::vector<double> *times, std::size_t sampleIndex ) const;
    // What tells this location from any other of any file.
    void appendIdentity( Tamrel::MurmurHash &h ) const;
    // The paths of set `name` stored at `location`.
    static Tamrel::PathMatcher storedSet( const ReadLocation &location, const Name &name );

    // Reading: the location, which holds its file. Writing: the file and
    // the location.
    std::shared_ptr<const ReadLocation> m_location;
    std::shared_ptr<WriteFile> m_writer;
    WriteNode *m_node = nullptr;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_SCENECACHE_H
