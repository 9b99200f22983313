#ifndef TAMRELSCENE_SCENEINTERFACE_H
#define TAMRELSCENE_SCENEINTERFACE_H

#include "Tamrel/Canceller.h"
#include "Tamrel/Data.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/InternedString.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/Object.h"
#include "Tamrel/PathMatcher.h"
#include "Tamrel/RunTimeTyped.h"

#include "TamrelScene/PrimitiveVariable.h"
#include "TamrelScene/TypeIds.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( SceneInterface )

/// A hierarchical scene: a tree of named locations, one `SceneInterface`
/// object per location. Each location has a transform, a bound, attributes,
/// tags, named sets and at most one object, all read at a time in seconds,
/// plus hashes that let callers cache what they read.
///
/// Implementations for file formats register a creator for their file
/// extension (`registerCreator`, or a static `FileFormatDescription`), and
/// `create` opens a file with the creator of its extension.
///
/// The order of the virtual functions below is part of the binary interface
/// shared with code built separately: new operations go at the end.
class SceneInterface : public Tamrel::RunTimeTyped
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( SceneInterface, Tamrel::RunTimeTyped )

    using Name = Tamrel::InternedString;
    using NameList = std::vector<Name>;
    /// One name per level below the root; the root is the empty path.
    using Path = std::vector<Name>;

    /// What `child` and `scene` do when a location does not exist.
    enum MissingBehaviour
    {
        ThrowIfMissing = 0,
        NullIfMissing = 1,
        CreateIfMissing = 2,
    };

    /// The quantities `hash` can describe.
    enum HashType
    {
        TransformHash = 0,
        AttributesHash = 1,
        BoundHash = 2,
        ObjectHash = 3,
        ChildNamesHash = 4,
        HierarchyHash = 5,
    };

    /// Bits of the tag filter of `hasTag` and `readTags`.
    enum TagFilter
    {
        /// Tags carried by any location below this one.
        DescendantTag = 1,
        /// Tags carried by this location itself.
        LocalTag = 2,
        /// Tags carried by any location above this one.
        AncestorTag = 4,
        EveryTag = DescendantTag | LocalTag | AncestorTag,
    };

    /// The path of the root location: empty.
    static const Path rootPath;
    /// The name of the standard visibility attribute ("scene:visible"),
    /// bool data.
    static const Name visibilityName;

    SceneInterface() = default;
    ~SceneInterface() override;

    /// \name Identity
    //@{
    /// The file the scene was opened from (or is written to).
    virtual std::string fileName() const = 0;
    /// The name of this location; the root has a name of the
    /// implementation's choosing.
    virtual Name name() const = 0;
    /// Replaces `p` with the path of this location.
    virtual void path( Path &p ) const = 0;
    //@}

    /// \name Bound and transform
    //@{
    virtual bool hasBound() const = 0;
    /// The bound of this location in its own space, with its children.
    virtual Imath::Box3d readBound( double time ) const = 0;
    virtual void writeBound( const Imath::Box3d &bound, double time ) = 0;
    /// The local transform as data (a `M44dData` for most formats).
    virtual Tamrel::DataPtr readTransform( double time ) const = 0;
    virtual Imath::M44d readTransformAsMatrix( double time ) const = 0;
    virtual void writeTransform( const Tamrel::Data *transform, double time ) = 0;
    //@}

    /// \name Attributes
    //@{
    virtual bool hasAttribute( const Name &name ) const = 0;
    virtual void attributeNames( NameList &attrs ) const = 0;
    /// Null when the location has no value for the attribute.
    virtual Tamrel::ConstObjectPtr readAttribute( const Name &name, double time ) const = 0;
    virtual void writeAttribute( const Name &name, const Tamrel::Object *attribute, double time ) = 0;
    //@}

    /// \name Tags and sets
    //@{
    /// `filter` is a combination of `TagFilter` bits.
    virtual bool hasTag( const Name &name, int filter = LocalTag ) const = 0;
    virtual void readTags( NameList &tags, int filter = LocalTag ) const = 0;
    virtual void writeTags( const NameList &tags ) = 0;
    /// The names of the sets stored here, and below when
    /// `includeDescendantSets` is true.
    virtual NameList setNames( bool includeDescendantSets = true ) const = 0;
    /// The paths of set `name`, relative to this location.
    virtual Tamrel::PathMatcher readSet( const Name &name, bool includeDescendantSets = true,
                                         const Tamrel::Canceller *canceller = nullptr ) const = 0;
    virtual void writeSet( const Name &name, const Tamrel::PathMatcher &set ) = 0;
    /// Appends what identifies set `setName` at this location. Overrides
    /// call this first: it appends the class and the set name, so that a set
    /// hash never equals a `hash` of any type.
    virtual void hashSet( const Name &setName, Tamrel::MurmurHash &h ) const;
    //@}

    /// \name Object
    //@{
    virtual bool hasObject() const = 0;
    /// Null when there is nothing to read.
    virtual Tamrel::ConstObjectPtr readObject( double time, const Tamrel::Canceller *canceller = nullptr ) const = 0;
    /// Some variables of the object without reading all of it. Formats that
    /// cannot do that may return an empty map.
    virtual PrimitiveVariableMap readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames,
                                                               double time ) const = 0;
    virtual void writeObject( const Tamrel::Object *object, double time ) = 0;
    //@}

    /// \name Hierarchy
    //@{
    virtual bool hasChild( const Name &name ) const = 0;
    /// Appends the names of the children.
    virtual void childNames( NameList &childNames ) const = 0;
    virtual SceneInterfacePtr child( const Name &name, MissingBehaviour missingBehaviour = ThrowIfMissing ) = 0;
    virtual ConstSceneInterfacePtr child( const Name &name,
                                          MissingBehaviour missingBehaviour = ThrowIfMissing ) const = 0;
    virtual SceneInterfacePtr createChild( const Name &name ) = 0;
    /// The location at `path` below this one.
    virtual SceneInterfacePtr scene( const Path &path, MissingBehaviour missingBehaviour = ThrowIfMissing ) = 0;
    virtual ConstSceneInterfacePtr scene( const Path &path,
                                          MissingBehaviour missingBehaviour = ThrowIfMissing ) const = 0;
    //@}

    /// Appends what identifies the quantity `hashType` of this location at
    /// `time`: equal hashes promise equal values. Overrides call this first:
    /// it appends the class and the hash type, so that hashes of different
    /// quantities or formats never collide.
    virtual void hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const;

    /// \name Registry of file formats
    //@{
    /// Opens `fileName` with `mode`, one of the `Tamrel::IndexedIO::OpenMode`
    /// values.
    using CreatorFn = std::function<SceneInterfacePtr( const std::string &fileName, unsigned mode )>;

    /// Registers `creator` for files ending in `extension` (with or without
    /// its leading dot: ".scc" and "scc" are the same), supporting the
    /// `Tamrel::IndexedIO::OpenMode` bits in `modes`. A later registration
    /// for the same extension replaces the earlier one. Extensions are
    /// matched without regard to ASCII case, as USD matches them, and are
    /// listed in lower case.
    static void registerCreator( const std::string &extension, unsigned modes, CreatorFn creator );
    /// Opens `fileName` with the creator of its extension. Throws
    /// `Tamrel::IOException` when no format is registered for the extension
    /// or the format does not support `mode`.
    static SceneInterfacePtr create( const std::string &fileName, unsigned mode );
    /// The extensions (with their leading dot, sorted) whose formats support
    /// at least one of the modes in `modes`: by default every registered
    /// extension.
    static std::vector<std::string> supportedExtensions( unsigned modes = Tamrel::IndexedIO::Read |
                                                                          Tamrel::IndexedIO::Write |
                                                                          Tamrel::IndexedIO::Append );

    /// A static object of this type registers `T` for an extension. `T` is
    /// built from (file name, open mode); the mode is passed as `unsigned`,
    /// or as `Tamrel::IndexedIO::OpenMode` when that is what `T` takes.
    template<typename T>
    class FileFormatDescription
    {
      public:
        FileFormatDescription( const std::string &extension, unsigned modes )
        {
            registerCreator( extension, modes, &FileFormatDescription::creator );
        }

      private:
        static SceneInterfacePtr creator( const std::string &fileName, unsigned mode )
        {
            if constexpr( std::is_constructible_v<T, const std::string &, unsigned> )
            {
                return SceneInterfacePtr( new T( fileName, mode ) );
            }
            else
            {
                return SceneInterfacePtr( new T( fileName, static_cast<Tamrel::IndexedIO::OpenMode>( mode ) ) );
            }
        }
    };
    //@}

  protected:
    /// The usual `scene`: `child` of each name in turn from `start`, null as
    /// soon as a step gives null, `start` itself for the empty path.
    static SceneInterfacePtr followPath( SceneInterface *start, const Path &path, MissingBehaviour missingBehaviour );
};

} // namespace TamrelScene

#endif // TAMRELSCENE_SCENEINTERFACE_H
