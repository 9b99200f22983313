#ifndef TAMRELUSD_SCENECACHEFILEFORMAT_H
#define TAMRELUSD_SCENECACHEFILEFORMAT_H

#include <pxr/base/tf/declarePtrs.h>
#include <pxr/base/tf/staticTokens.h>
#include <pxr/pxr.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>

#include <iosfwd>
#include <string>

PXR_NAMESPACE_OPEN_SCOPE

// clang-format off
#define USD_SCENE_CACHE_FILE_FORMAT_TOKENS \
    ((Id, "scc")) \
    ((Version, "1.0")) \
    ((Target, "usd"))
// clang-format on

/// The identity of the scene-cache file format: `Id` "scc" (also the file
/// extension), `Version` "1.0" and `Target` "usd".
TF_DECLARE_PUBLIC_TOKENS( UsdSceneCacheFileFormatTokens, USD_SCENE_CACHE_FILE_FORMAT_TOKENS );

TF_DECLARE_WEAK_AND_REF_PTRS( UsdSceneCacheFileFormat );

/// The USD file format of the host's scene-cache files (".scc").
///
/// Reading a scene cache gives a layer whose data is a `SceneCacheData`: the
/// cached hierarchy with its transforms, bounds, visibility, objects and
/// primitive variables, its tags as collections and its links to other
/// caches as references with value clips, values read from the file on
/// demand.
///
/// Writing a layer opens it as a stage, presents the stage through the USD
/// scene and copies every location into a new scene cache through the
/// host's scene interface, at the times `TimeCodeAlgo::timeCodesToWrite`
/// gives (every frame of the authored range, else every time the composed
/// stage has samples at). The internal root prim "__TAMRELUSD_ROOT" is
/// dropped and names get their "-", "(" and ")" back. The file is written
/// beside its destination and renamed over it once complete, so a failed
/// write leaves an existing file as it was.
///
/// Text import and export go to USD's own text format.
class UsdSceneCacheFileFormat : public SdfFileFormat
{
  public:
    /// A new `SceneCacheData` holding `args`.
    SdfAbstractDataRefPtr InitData( const FileFormatArguments &args ) const override;

    /// True for paths whose extension is exactly "scc"; the contents are not
    /// looked at.
    bool CanRead( const std::string &filePath ) const override;

    /// Opens the scene cache at `resolvedPath` into `layer`, the whole
    /// hierarchy even when only metadata is asked for. A file the host cannot
    /// read is reported as a runtime error, and false is returned.
    bool Read( SdfLayer *layer, const std::string &resolvedPath, bool metadataOnly ) const override;

    /// Writes the composed contents of `layer` as a scene cache at
    /// `filePath`. False, with an error and nothing written, when the layer
    /// cannot be opened as a stage, when an error is posted while it is
    /// read, when the finished file cannot be put in place, or when the
    /// layer was read from that very file and does not present all it holds
    /// (a save would lose the rest). Host exceptions raised while copying
    /// propagate, and leave an existing file as it was.
    bool WriteToFile( const SdfLayer &layer, const std::string &filePath, const std::string &comment = std::string(),
                      const FileFormatArguments &args = FileFormatArguments() ) const override;

    /// Reads USD text into `layer`.
    bool ReadFromString( SdfLayer *layer, const std::string &str ) const override;

    /// Writes `spec` as USD text.
    bool WriteToStream( const SdfSpecHandle &spec, std::ostream &out, size_t indent ) const override;

    /// Writes `layer` as USD text.
    bool WriteToString( const SdfLayer &layer, std::string *str,
                        const std::string &comment = std::string() ) const override;

  protected:
    SDF_FILE_FORMAT_FACTORY_ACCESS;

    UsdSceneCacheFileFormat();
    ~UsdSceneCacheFileFormat() override;

  private:
    const SdfFileFormatConstPtr m_usda;
};

PXR_NAMESPACE_CLOSE_SCOPE

#endif // TAMRELUSD_SCENECACHEFILEFORMAT_H
