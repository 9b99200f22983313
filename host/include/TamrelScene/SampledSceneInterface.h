#ifndef TAMRELSCENE_SAMPLEDSCENEINTERFACE_H
#define TAMRELSCENE_SAMPLEDSCENEINTERFACE_H

#include "TamrelScene/SceneInterface.h"

#include <cstddef>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( SampledSceneInterface )

/// A scene that stores its values as samples at discrete times, and says
/// which: reading at a time between two samples blends them, so callers that
/// copy or convert the scene use these to visit exactly the stored samples.
///
/// Sample times are in seconds and ascending; index `i` runs from 0 to the
/// number of samples minus one. A quantity without samples has 0 of them.
class SampledSceneInterface : public SceneInterface
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( SampledSceneInterface, SceneInterface )

    SampledSceneInterface() = default;
    ~SampledSceneInterface() override;

    virtual std::size_t numBoundSamples() const = 0;
    virtual std::size_t numTransformSamples() const = 0;
    virtual std::size_t numAttributeSamples( const Name &name ) const = 0;
    virtual std::size_t numObjectSamples() const = 0;

    /// Throw `Tamrel::InvalidArgumentException` for an index out of range.
    virtual double boundSampleTime( std::size_t sampleIndex ) const = 0;
    virtual double transformSampleTime( std::size_t sampleIndex ) const = 0;
    virtual double attributeSampleTime( const Name &name, std::size_t sampleIndex ) const = 0;
    virtual double objectSampleTime( std::size_t sampleIndex ) const = 0;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_SAMPLEDSCENEINTERFACE_H
