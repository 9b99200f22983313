#ifndef TAMRELSCENE_LINKEDSCENE_H
#define TAMRELSCENE_LINKEDSCENE_H

#include "TamrelScene/SampledSceneInterface.h"

#include "Tamrel/CompoundData.h"

#include <memory>
#include <string>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( LinkedScene )

/// A scene that follows links from one scene cache into others.
///
/// A link is stored on a location of the linking file as attributes: the
/// linked file's name (`fileNameLinkAttribute`, StringData), the linked
/// location's path in it (`rootLinkAttribute`, InternedStringVectorData) and,
/// when the link is time-remapped, the time to read the linked file at
/// (`timeLinkAttribute`, DoubleData sampled over this file's time). A plain
/// scene cache shows those attributes as they are; a `LinkedScene` opened
/// for reading presents the linked location in place of the linking one:
/// its children, object, bound, attributes and tags come from the linked
/// file at the remapped time, while the linking location keeps its own
/// transform and tags. Links inside linked files are followed too; linked
/// files are opened through `SharedSceneInterfaces`. A relative file name
/// is relative to the folder of the file that holds the link (never to the
/// working directory), and the link read back (`linkAttribute`) names the
/// file it found, by its absolute path.
///
/// Opened for writing, a `LinkedScene` writes a scene cache like the plain
/// one, plus links (`writeLink`, or `writeAttribute` of `linkAttribute`).
/// Registered for the extension ".lscc" (read and write).
class LinkedScene : public SampledSceneInterface
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( LinkedScene, SampledSceneInterface )

    /// "sceneInterface:link.fileName"
    static const Name fileNameLinkAttribute;
    /// "sceneInterface:link.root"
    static const Name rootLinkAttribute;
    /// "sceneInterface:link.time"
    static const Name timeLinkAttribute;
    /// "sceneInterface:link": the link as a whole, the CompoundData of
    /// `linkAttributeData`.
    static const Name linkAttribute;

    /// Opens `fileName` as a scene cache, whatever its extension, for
    /// reading (following links) or writing. Other modes throw
    /// `Tamrel::InvalidArgumentException`.
    LinkedScene( const std::string &fileName, unsigned mode );
    /// Presents `scene` with its links followed; read only.
    explicit LinkedScene( ConstSceneInterfacePtr scene );
    /// Writes through to `scene`, a location of a scene opened for writing
    /// (links are not followed).
    explicit LinkedScene( SceneInterfacePtr scene );
    ~LinkedScene() override;

    /// A link to the location `scene`: "fileName" (StringData) and "root"
    /// (InternedStringVectorData).
    static Tamrel::CompoundDataPtr linkAttributeData( const SceneInterface *scene );
    /// As above, plus "time" (DoubleData): read `scene` at `time`.
    static Tamrel::CompoundDataPtr linkAttributeData( const SceneInterface *scene, double time );

    /// Makes this location (of a scene opened for writing) a link to the
    /// location `scene`, read at the same times. Also stores the linked
    /// location's bound and the tags found there, so that this file's bounds
    /// and tag queries account for what the link brings in. A location
    /// holding a link takes no children.
    void writeLink( const SceneInterface *scene );

    /// \name SceneInterface
    //@{
    std::string fileName() const override;
    Name name() const override;
    void path( Path &p ) const override;

    bool hasBound() const override;
    Imath::Box3d readBound( double time ) const override;
    void writeBound( const Imath::Box3d &bound, double time ) override;
    Tamrel::DataPtr readTransform( double time ) const override;
    Imath::M44d readTransformAsMatrix( double time ) const override;
    void writeTransform( const Tamrel::Data *transform, double time ) override;

    bool hasAttribute( const Name &name ) const override;
    void attributeNames( NameList &attrs ) const override;
    Tamrel::ConstObjectPtr readAttribute( const Name &name, double time ) const override;
    /// Writing `linkAttribute` stores a link (see `linkAttributeData`): the
    /// file name and root with the first sample, the time, when given, at
    /// every sample.
    void writeAttribute( const Name &name, const Tamrel::Object *attribute, double time ) override;

    bool hasTag( const Name &name, int filter = LocalTag ) const override;
    void readTags( NameList &tags, int filter = LocalTag ) const override;
    void writeTags( const NameList &tags ) override;
    NameList setNames( bool includeDescendantSets = true ) const override;
    Tamrel::PathMatcher readSet( const Name &name, bool includeDescendantSets = true,
                                 const Tamrel::Canceller *canceller = nullptr ) const override;
    void writeSet( const Name &name, const Tamrel::PathMatcher &set ) override;
    void hashSet( const Name &setName, Tamrel::MurmurHash &h ) const override;

    bool hasObject() const override;
    Tamrel::ConstObjectPtr readObject( double time, const Tamrel::Canceller *canceller = nullptr ) const override;
    PrimitiveVariableMap readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames,
                                                       double time ) const override;
    void writeObject( const Tamrel::Object *object, double time ) override;

    bool hasChild( const Name &name ) const override;
    void childNames( NameList &childNames ) const override;
    SceneInterfacePtr child( const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing ) override;
    ConstSceneInterfacePtr child( const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing ) const override;
    SceneInterfacePtr createChild( const Name &name ) override;
    SceneInterfacePtr scene( const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing ) override;
    ConstSceneInterfacePtr scene( const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing ) const override;

    void hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const override;

    std::size_t numBoundSamples() const override;
    std::size_t numTransformSamples() const override;
    std::size_t numAttributeSamples( const Name &name ) const override;
    std::size_t numObjectSamples() const override;
    double boundSampleTime( std::size_t sampleIndex ) const override;
    double transformSampleTime( std::size_t sampleIndex ) const override;
    double attributeSampleTime( const Name &name, std::size_t sampleIndex ) const override;
    double objectSampleTime( std::size_t sampleIndex ) const override;
    //@}

    struct LinkChain;

  private:
    // A location inside a link: `linking` is the location holding the link,
    // `linkRoot` the linked location and `linked` the one presented, below
    // linked locations whose own tags are `linkAncestorTags`.
    LinkedScene( SceneInterfacePtr linking, ConstLinkedScenePtr linkRoot, ConstLinkedScenePtr linked, bool timeRemapped,
                 std::shared_ptr<const NameList> linkAncestorTags );

    void followLink();
    SceneInterface &writable( const char *what ) const;
    bool isLinkAttribute( const Name &name ) const;
    // The time to read the linked scene at, for `time` of this file.
    double linkedTime( double time ) const;
    // The path of `m_linked` below the link root.
    Path pathInLink() const;
    // The number of samples of a linked quantity with `n` samples of its
    // own: inside a time-remapped link, those of the link time.
    std::size_t linkedSampleCount( std::size_t n ) const;
    // Sample `sampleIndex` of the link time, standing for sample
    // `sampleIndex` of a linked quantity with `n` samples.
    double linkTimeSample( const char *what, std::size_t sampleIndex, std::size_t n ) const;
    const SampledSceneInterface *sampledMain() const;
    // The tags of the linked locations from the link root down to this one,
    // which its children inside the link have above them.
    std::shared_ptr<const NameList> tagsBelowInLink() const;
    // Visits the scenes whose own sets make up this location's (see
    // `setNames`), a loop rather than a call per level.
    template<typename Visit>
    void walkSets( bool includeDescendantSets, Visit &&visit ) const;

    // The location of the file opened (for a location inside a link, the
    // location holding the link).
    SceneInterfacePtr m_main;
    bool m_readOnly;
    // Null unless `m_main` holds a link, or this is inside one.
    ConstLinkedScenePtr m_linkRoot;
    ConstLinkedScenePtr m_linked;
    bool m_insideLink = false;
    bool m_timeRemapped = false;
    // The links followed to reach this location; null for none.
    std::shared_ptr<const LinkChain> m_linkChain;
    // Inside a link: the own tags of the linked locations above this one,
    // from the link root down, which are its ancestor tags in the link.
    std::shared_ptr<const NameList> m_linkAncestorTags;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_LINKEDSCENE_H
