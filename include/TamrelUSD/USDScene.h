#ifndef TAMRELUSD_USDSCENE_H
#define TAMRELUSD_USDSCENE_H

#include "Tamrel/Canceller.h"
#include "Tamrel/Data.h"
#include "Tamrel/InternedString.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/Object.h"
#include "Tamrel/PathMatcher.h"

#include "TamrelScene/PrimitiveVariable.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/tf/refPtr.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <boost/intrusive_ptr.hpp>

#include <string>
#include <vector>

namespace TamrelUSD
{

TAMREL_DECLARE_PTR( USDScene )

/// The host's scene interface over a USD stage: each object stands for one
/// location, and each location is one prim. The root location is the stage's
/// pseudo-root.
///
/// Prims are locations when they are defined, not named "lumrinTags", and
/// untyped, of a type this install of USD does not know (a studio's own
/// schema) or imageable; children of instances are reached as instance
/// proxies. Transforms come from the prims' transform operations (every
/// top-level location of a Z-up stage is turned to Y up, and a prim that
/// resets the transform stack sits where USD puts it in the world), bounds
/// from authored extents, objects from the readers registered with
/// `ObjectAlgo`, and sets and tags from `UsdCollectionAPI` collections. Host
/// times in seconds become time codes by `TimeCodeAlgo::toTimeCode`: seconds
/// x the stage's time codes per second, a hair off a whole frame taken as
/// that frame.
///
/// Every location object of one opened file shares one state object that
/// owns the stage. Locations of a file may be read from several threads at
/// once; authoring takes no lock, so one thread writes a stage at a time. A
/// file opened for writing receives its tags, as collections, and is saved
/// when its last location object is released; a failed save is reported as a
/// warning. A file the scene creates says it is Y up, in centimetres
/// (`metersPerUnit` 0.01) and, when it has one top-level location, that it
/// is the default prim, unless the caller said otherwise on `rootLayer`.
///
/// Registered with the host's scene registry for ".usd", ".usda" and ".usdc"
/// (read and write) and ".usdz" (read).
class USDScene : public TamrelScene::SceneInterface
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( USDScene, TamrelScene::SceneInterface )

    /// Opens `fileName` for reading (`openMode` 1) or creates it (2), giving
    /// the root location. Other modes throw `Tamrel::Exception`
    /// "Unsupported OpenMode"; a file USD cannot open or create throws
    /// `Tamrel::Exception` naming the file.
    USDScene( const std::string &fileName, unsigned openMode );
    /// Wraps a stage the caller already has, giving its root location, with
    /// an empty file name. With `openMode` 2 the stage's edit target
    /// receives what is written, the tags included, and the stage's root
    /// layer and its edit target's layer are saved when the last location
    /// object goes away. A null stage throws
    /// `Tamrel::InvalidArgumentException`.
    USDScene( const PXR_NS::TfRefPtr<PXR_NS::UsdStage> &stage, unsigned openMode );
    ~USDScene() override;

    /// \name Identity
    //@{
    /// The file name given to the constructor; empty for a wrapped stage.
    std::string fileName() const override;
    /// The prim's name; the root has the name USD gives the absolute root
    /// path.
    Name name() const override;
    /// Replaces `p` with the host path of the prim.
    void path( Path &p ) const override;
    //@}

    /// \name Bound and transform
    //@{
    /// True for boundable prims, whether or not an extent is authored.
    bool hasBound() const override;
    /// The authored extent, or the empty box when there is none of two
    /// points.
    Imath::Box3d readBound( double time ) const override;
    /// Authors the extent of a boundable prim at the time. Ignored
    /// elsewhere.
    void writeBound( const Imath::Box3d &bound, double time ) override;
    /// `readTransformAsMatrix` as `Tamrel::M44dData`.
    Tamrel::DataPtr readTransform( double time ) const override;
    /// The local transform: the identity for the root and for prims that are
    /// not transformable; for a prim that resets the transform stack, its
    /// USD world transform relative to its parent's. Every top-level
    /// location of a Z-up stage is turned to Y up, transformable or not.
    Imath::M44d readTransformAsMatrix( double time ) const override;
    /// Replaces the transform operations of a transformable prim by one
    /// matrix operation holding `transform` (`Tamrel::M44dData`) at `time`.
    /// Other data and other prims are ignored.
    void writeTransform( const Tamrel::Data *transform, double time ) override;
    //@}

    /// \name Attributes
    //@{
    /// Visibility (`visibilityName`) and "usd:purpose" of imageable prims
    /// and "usd:kind", when authored, and custom attributes whose names
    /// contain ":" and whose type the host can hold.
    bool hasAttribute( const Name &name ) const override;
    /// Replaces `attrs` with the names `hasAttribute` answers for, those
    /// with no value (declared only, blocked, connected) included. Custom
    /// attributes of types with no host form are left out, with one warning
    /// per type and file.
    void attributeNames( NameList &attrs ) const override;
    /// Null when there is no value or it has no host form; never throws for
    /// a listed name.
    Tamrel::ConstObjectPtr readAttribute( const Name &name, double time ) const override;
    /// Visibility takes `Tamrel::BoolData`, "usd:purpose" and "usd:kind"
    /// `Tamrel::StringData` (other values, and visibility and purpose on
    /// prims that are not imageable, are refused with a warning);
    /// namespaced names take any data with a USD form. A value USD refuses
    /// (one of another type than the attribute's) is reported. Names without
    /// ":" are ignored.
    void writeAttribute( const Name &name, const Tamrel::Object *attribute, double time ) override;
    //@}

    /// \name Tags and sets
    //@{
    /// Tag `name` is the set of that name read at the root with the sets
    /// below it; computed once per file and tag.
    bool hasTag( const Name &name, int filter = LocalTag ) const override;
    /// Replaces `tags` with the file's tags that pass `filter` here.
    void readTags( NameList &tags, int filter = LocalTag ) const override;
    /// Adds this location to each tag; the tags reach the file, as
    /// collections on the top-level prims, when a file opened for writing is
    /// closed, joining a set of the same name written there. Tags on the root
    /// cannot be stored (USD has no collections on the pseudo-root): closing
    /// says so.
    void writeTags( const NameList &tags ) override;
    /// The collection names of the prim (at the root "__cameras" and
    /// "usd:pointInstancers"), with those below when asked; each once.
    NameList setNames( bool includeDescendantSets = true ) const override;
    /// The members of collection `name` beneath this prim, relative to it,
    /// expanded into instances (as instance proxies) as USD expands them.
    /// At the root, "__cameras" and "usd:pointInstancers" give every camera
    /// and point instancer of the stage. Throws `Tamrel::Cancelled` when the
    /// canceller is cancelled while descendant sets are read.
    Tamrel::PathMatcher readSet( const Name &name, bool includeDescendantSets = true,
                                 const Tamrel::Canceller *canceller = nullptr ) const override;
    /// Authors `set` as an explicit-only collection on the prim; at the
    /// root, as one collection on each top-level prim the set reaches.
    /// Namespaced names USD takes ("ObjectType:Points") are kept; others are
    /// made valid, and names that cannot name a collection are refused, each
    /// with a warning.
    void writeSet( const Name &name, const Tamrel::PathMatcher &set ) override;
    /// Appends the file name, the text of the prim's path (an instance
    /// proxy's own) and the set name.
    void hashSet( const Name &setName, Tamrel::MurmurHash &h ) const override;
    //@}

    /// \name Object
    //@{
    /// True when a reader is registered for the prim's type name. A
    /// geometric prim without one gets one warning per type and file.
    bool hasObject() const override;
    /// The object the registered reader builds, or null.
    Tamrel::ConstObjectPtr readObject( double time, const Tamrel::Canceller *canceller = nullptr ) const override;
    /// Always empty: read the object instead.
    TamrelScene::PrimitiveVariableMap
    readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames, double time ) const override;
    /// Writes `object` with the writer registered for its type, warning
    /// when there is none or it declines.
    void writeObject( const Tamrel::Object *object, double time ) override;
    //@}

    /// \name Hierarchy
    //@{
    /// True when the prim has a child prim of that name, location or not.
    bool hasChild( const Name &name ) const override;
    /// Appends the names of the child locations, in USD's order.
    void childNames( NameList &childNames ) const override;
    /// The child location `name`, found only among those `childNames`
    /// lists; a name that is not an identifier is missing. Creating a
    /// missing child throws `Tamrel::InvalidArgumentException` on a file
    /// opened for reading.
    TamrelScene::SceneInterfacePtr child( const Name &name,
                                          MissingBehaviour missingBehaviour = ThrowIfMissing ) override;
    /// As the non-const form, creation included.
    TamrelScene::ConstSceneInterfacePtr child( const Name &name,
                                               MissingBehaviour missingBehaviour = ThrowIfMissing ) const override;
    /// Defines a transform prim below this one, named `name` when USD takes
    /// it as a prim name (UTF-8 names such as "café" included), else made a
    /// valid identifier with a warning ("1abc" becomes "_1abc", "a b"
    /// becomes "a_b"). The same name again gives the same prim; a name made
    /// into the prim name of another ("a b" and "a_b") throws
    /// `Tamrel::Exception` naming both.
    TamrelScene::SceneInterfacePtr createChild( const Name &name ) override;
    /// The location at `path` below this one.
    TamrelScene::SceneInterfacePtr scene( const Path &path,
                                          MissingBehaviour missingBehaviour = ThrowIfMissing ) override;
    /// As the non-const form, creation included.
    TamrelScene::ConstSceneInterfacePtr scene( const Path &path,
                                               MissingBehaviour missingBehaviour = ThrowIfMissing ) const override;
    //@}

    /// Appends what identifies the quantity: the file name, the text of the
    /// prim's path (inside instances, the prototype's prim, shared by every
    /// instance that brings no content of its own: no skeleton binding nor
    /// inherited constant primvars) and, when it may vary, the time. Custom
    /// attributes count in the attributes hash. Nothing is read; hashes are
    /// the same each time a file is opened.
    void hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const override;

    /// \name Path conversion
    //@{
    /// The USD path of a host path, absolute ("/" for the root) or, when
    /// `relative` is true, relative (".").
    static PXR_NS::SdfPath toUSD( const Path &path, bool relative = false );
    /// The host path of a USD path: one element per level.
    static Path fromUSD( const PXR_NS::SdfPath &path );
    //@}

    /// The stage's root layer: where a caller sets the metadata of a file
    /// being written before it is closed.
    PXR_NS::SdfLayerHandle rootLayer() const;

    /// The state shared by every location object of one opened file: the
    /// stage, the tag cache and the tags being written.
    class IO;
    /// The prim of one location object.
    class Location;

  private:
    USDScene( boost::intrusive_ptr<IO> io, boost::intrusive_ptr<Location> location );

    PXR_NS::UsdTimeCode timeCode( double time ) const;
    bool isRoot() const;
    // For a file being written on a layer of its own, the same location of
    // a stage opened on the layer, which answers the questions beyond the
    // hierarchy; null for every other scene.
    USDScenePtr readingView() const;
    // Whether the location is turned from Z up to Y up: a top-level prim of
    // a Z-up stage.
    bool isTurnedToYUp() const;

    void transformHash( double time, Tamrel::MurmurHash &h ) const;
    void attributesHash( double time, Tamrel::MurmurHash &h ) const;
    void boundHash( double time, Tamrel::MurmurHash &h ) const;
    void objectHash( double time, Tamrel::MurmurHash &h ) const;
    void childNamesHash( double time, Tamrel::MurmurHash &h ) const;
    void hierarchyHash( double time, Tamrel::MurmurHash &h ) const;

    // Declared in this order so that the location is released before the
    // state of its file.
    boost::intrusive_ptr<IO> io;
    boost::intrusive_ptr<Location> location;
};

} // namespace TamrelUSD

#endif // TAMRELUSD_USDSCENE_H
