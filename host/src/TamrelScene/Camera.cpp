/*
 * Keeps the settings of a camera as named entries in one compound data object, m_parameters, which
 * the typed getters and setters reach through the templates get and set. A setting that was not
 * stored stays absent, and its getter supplies a default on the fly without writing it back.
 * Comparison, hashing, copying and file input and output therefore work on the stored entries, not
 * on the values the getters report. Those overrides run the base class step first and then handle
 * m_parameters.
 */
#include "TamrelScene/Camera.h"

#include "Tamrel/Exception.h"

using namespace TamrelScene;

namespace
{

// Passed to the container both when saving and when loading, so the two sides agree on the layout
// in use.
const int g_ioVersion = 1;
// Shared by saveMembers and loadMembers, which must name the same entry for a saved camera to load
// again.
const Tamrel::InternedString g_parametersEntry( "parameters" );

} // namespace

TAMREL_DEFINE_OBJECT( Camera, CameraTypeId )

Camera::Camera( Tamrel::CompoundDataPtr parameters )
    : m_parameters( parameters ? std::move( parameters ) : Tamrel::CompoundDataPtr( new Tamrel::CompoundData ) )
{
}

Camera::~Camera() = default;

template<typename DataType>
typename DataType::ValueType Camera::get( const char *name, const typename DataType::ValueType &defaultValue ) const
{
    // The pointer is used unchecked because the constructor swaps a null argument for an empty
    // compound. A lookup that gives null leads to the default.
    if( const DataType *d = m_parameters->member<DataType>( name ) )
    {
        return d->readable();
    }
    return defaultValue;
}

template<typename DataType>
void Camera::set( const char *name, const typename DataType::ValueType &value )
{
    // Puts a new data object in the entry instead of changing the old one, so a holder of the old
    // object keeps its value.
    m_parameters->writable()[name] = new DataType( value );
}

std::string Camera::getProjection() const
{
    return get<Tamrel::StringData>( "projection", "perspective" );
}

void Camera::setProjection( const std::string &projection )
{
    set<Tamrel::StringData>( "projection", projection );
}

Imath::V2f Camera::getAperture() const
{
    return get<Tamrel::V2fData>( "aperture", Imath::V2f( 36.0f, 24.0f ) );
}

void Camera::setAperture( const Imath::V2f &aperture )
{
    set<Tamrel::V2fData>( "aperture", aperture );
}

Imath::V2f Camera::getApertureOffset() const
{
    return get<Tamrel::V2fData>( "apertureOffset", Imath::V2f( 0.0f ) );
}

void Camera::setApertureOffset( const Imath::V2f &offset )
{
    set<Tamrel::V2fData>( "apertureOffset", offset );
}

float Camera::getFocalLength() const
{
    // A camera without this entry reports 35, yet its compound differs from one where
    // setFocalLength( 35 ) was called.
    return get<Tamrel::FloatData>( "focalLength", 35.0f );
}

void Camera::setFocalLength( float focalLength )
{
    set<Tamrel::FloatData>( "focalLength", focalLength );
}

float Camera::getFocalLengthWorldScale() const
{
    return get<Tamrel::FloatData>( "focalLengthWorldScale", 0.1f );
}

void Camera::setFocalLengthWorldScale( float scale )
{
    set<Tamrel::FloatData>( "focalLengthWorldScale", scale );
}

Imath::V2f Camera::getClippingPlanes() const
{
    return get<Tamrel::V2fData>( "clippingPlanes", Imath::V2f( 0.01f, 100000.0f ) );
}

void Camera::setClippingPlanes( const Imath::V2f &clippingPlanes )
{
    set<Tamrel::V2fData>( "clippingPlanes", clippingPlanes );
}

float Camera::getFStop() const
{
    return get<Tamrel::FloatData>( "fStop", 0.0f );
}

void Camera::setFStop( float fStop )
{
    set<Tamrel::FloatData>( "fStop", fStop );
}

float Camera::getFocusDistance() const
{
    return get<Tamrel::FloatData>( "focusDistance", 1.0f );
}

void Camera::setFocusDistance( float focusDistance )
{
    set<Tamrel::FloatData>( "focusDistance", focusDistance );
}

Imath::V2f Camera::getShutter() const
{
    return get<Tamrel::V2fData>( "shutter", Imath::V2f( 0.0f ) );
}

void Camera::setShutter( const Imath::V2f &shutter )
{
    set<Tamrel::V2fData>( "shutter", shutter );
}

Imath::V2i Camera::getResolution() const
{
    return get<Tamrel::V2iData>( "resolution", Imath::V2i( 640, 480 ) );
}

void Camera::setResolution( const Imath::V2i &resolution )
{
    set<Tamrel::V2iData>( "resolution", resolution );
}

float Camera::getPixelAspectRatio() const
{
    return get<Tamrel::FloatData>( "pixelAspectRatio", 1.0f );
}

void Camera::setPixelAspectRatio( float ratio )
{
    set<Tamrel::FloatData>( "pixelAspectRatio", ratio );
}

Camera::FilmFit Camera::getFilmFit() const
{
    // The setting is stored as a plain integer, so it is read as one and checked before the cast
    // to the enum.
    const int value = get<Tamrel::IntData>( "filmFit", Horizontal );
    // Numbers from elsewhere may lie outside the list.
    return value >= Horizontal && value <= Distort ? static_cast<FilmFit>( value ) : Horizontal;
}

void Camera::setFilmFit( FilmFit filmFit )
{
    set<Tamrel::IntData>( "filmFit", static_cast<int>( filmFit ) );
}

bool Camera::isEqualTo( const Tamrel::Object *other ) const
{
    // The base comparison has to come first: the cast to Camera relies on it having turned down
    // objects of other classes.
    return Tamrel::Object::isEqualTo( other ) &&
           m_parameters->isEqualTo( static_cast<const Camera *>( other )->m_parameters.get() );
}

void Camera::hash( Tamrel::MurmurHash &h ) const
{
    Tamrel::Object::hash( h );
    m_parameters->hash( h );
}

std::size_t Camera::memoryUsage() const
{
    return Tamrel::Object::memoryUsage() + m_parameters->memoryUsage();
}

void Camera::copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context )
{
    Tamrel::Object::copyFrom( other, context );
    // Copies through the context rather than calling copy() directly, so the nested data takes
    // part in the same copy operation as the rest of the object.
    m_parameters = context.copy( static_cast<const Camera *>( other )->m_parameters.get() );
}

void Camera::saveMembers( Tamrel::Object::SaveContext &context ) const
{
    Tamrel::Object::saveMembers( context );
    Tamrel::IndexedIOPtr container = context.container( staticTypeName(), g_ioVersion );
    context.save( m_parameters.get(), container.get(), g_parametersEntry );
}

void Camera::loadMembers( Tamrel::Object::LoadContext &context )
{
    Tamrel::Object::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );
    m_parameters = context.load<Tamrel::CompoundData>( container.get(), g_parametersEntry );
}
