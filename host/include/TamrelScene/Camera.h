#ifndef TAMRELSCENE_CAMERA_H
#define TAMRELSCENE_CAMERA_H

#include "Tamrel/CompoundData.h"
#include "Tamrel/Object.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/TypeIds.h"

#include <Imath/ImathVec.h>

#include <string>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( Camera )

/// A camera: its parameters are the members of a `Tamrel::CompoundData`, so
/// that they copy, compare, hash, save and blend like any other data, and
/// formats can carry parameters this class does not know.
///
/// Each getter returns the stored value when the member exists with the
/// expected type, else the default given below; setters store the member.
///
/// Units: a perspective camera's focal length, aperture and aperture offset
/// are in units that `getFocalLengthWorldScale` turns into scene units (the
/// default of 0.1 makes them millimetres for a scene in centimetres). An
/// orthographic camera's aperture and offset are in scene units.
class Camera : public Tamrel::Object
{
  public:
    TAMREL_DECLARE_OBJECT( Camera, Tamrel::Object )

    /// Uses `parameters` itself (not a copy); null gives an empty block.
    explicit Camera( Tamrel::CompoundDataPtr parameters = nullptr );
    ~Camera() override;

    Tamrel::CompoundData *parameters() { return m_parameters.get(); }
    const Tamrel::CompoundData *parameters() const { return m_parameters.get(); }

    /// How the film is fitted into a resolution of another aspect ratio.
    enum FilmFit
    {
        Horizontal = 0,
        Vertical = 1,
        Fit = 2,
        Fill = 3,
        Distort = 4,
    };

    /// "projection", StringData: "perspective" (default) or "orthographic";
    /// formats may store others.
    std::string getProjection() const;
    void setProjection( const std::string &projection );

    /// "aperture", V2fData: film width and height, default (36, 24).
    Imath::V2f getAperture() const;
    void setAperture( const Imath::V2f &aperture );

    /// "apertureOffset", V2fData: film offset, default (0, 0).
    Imath::V2f getApertureOffset() const;
    void setApertureOffset( const Imath::V2f &offset );

    /// "focalLength", FloatData: default 35.
    float getFocalLength() const;
    void setFocalLength( float focalLength );

    /// "focalLengthWorldScale", FloatData: the scene units of one unit of
    /// focal length, aperture and offset; default 0.1.
    float getFocalLengthWorldScale() const;
    void setFocalLengthWorldScale( float scale );

    /// "clippingPlanes", V2fData: near and far, default (0.01, 100000).
    Imath::V2f getClippingPlanes() const;
    void setClippingPlanes( const Imath::V2f &clippingPlanes );

    /// "fStop", FloatData: default 0, which means no depth of field.
    float getFStop() const;
    void setFStop( float fStop );

    /// "focusDistance", FloatData: default 1.
    float getFocusDistance() const;
    void setFocusDistance( float focusDistance );

    /// "shutter", V2fData: open and close times, relative to the frame,
    /// default (0, 0): an instant.
    Imath::V2f getShutter() const;
    void setShutter( const Imath::V2f &shutter );

    /// "resolution", V2iData: default (640, 480).
    Imath::V2i getResolution() const;
    void setResolution( const Imath::V2i &resolution );

    /// "pixelAspectRatio", FloatData: default 1.
    float getPixelAspectRatio() const;
    void setPixelAspectRatio( float ratio );

    /// "filmFit", IntData: default `Horizontal`.
    FilmFit getFilmFit() const;
    void setFilmFit( FilmFit filmFit );

  private:
    template<typename DataType>
    typename DataType::ValueType get( const char *name, const typename DataType::ValueType &defaultValue ) const;
    template<typename DataType>
    void set( const char *name, const typename DataType::ValueType &value );

    Tamrel::CompoundDataPtr m_parameters;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_CAMERA_H
