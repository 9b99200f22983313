/*
 * Blends two objects of the same class at a position x, where 0 gives the first and 1 the second.
 * Interpolation::linear calls blendObjects, which picks a routine by class and comes back to
 * itself through blendMember for the members of compounds and the variables of primitives. At the
 * bottom, DataBlender applies the Lerp template to single values or to vectors element by element.
 * An Outcome travels back up: a value that cannot blend is copied from the first object when it
 * sits inside a larger one, while a mismatch in class, size or layout makes the entire blend fail.
 */
#include "TamrelScene/Interpolation.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SpherePrimitive.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

using namespace TamrelScene;

namespace
{

// Element blending
// ================
//
// `Lerp<T>::numeric` says whether values of T blend; `Lerp<T>::apply` blends
// them. The weights are applied as a * (1 - x) + b * x, which gives a and b
// exactly at the ends.

template<typename T, typename Enable = void>
struct Lerp
{
    // The fallback for types that no specialization below matches, such as strings, bool and char.
    // It has no apply, so callers must test numeric with if constexpr before naming apply.
    static constexpr bool numeric = false;
};

// Works in double and narrows once at the end. For 2 and 6 at x = 0.25 this gives 1.5 + 1.5 = 3.
template<typename T>
struct Lerp<T, std::enable_if_t<std::is_floating_point_v<T>>>
{
    static constexpr bool numeric = true;
    static T apply( T a, T b, double x )
    {
        return static_cast<T>( static_cast<double>( a ) * ( 1.0 - x ) + static_cast<double>( b ) * x );
    }
};

// half is a class, not a built-in floating point type, so the specialization above does not match
// it.
template<>
struct Lerp<half>
{
    static constexpr bool numeric = true;
    static half apply( half a, half b, double x )
    {
        return half( static_cast<float>( static_cast<double>( a ) * ( 1.0 - x ) + static_cast<double>( b ) * x ) );
    }
};

// Integers (chars and bools are texts and flags, not numbers) round to the
// nearest value and stay within the type, so extrapolation cannot overflow.
template<typename T>
struct Lerp<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>>
{
    static constexpr bool numeric = true;
    static T apply( T a, T b, double x )
    {
        // Halves round away from zero: 1 and 2 at x = 0.5 give 2, while -1 and -2 give -2.
        const long double v =
            std::round( static_cast<long double>( a ) * ( 1.0L - x ) + static_cast<long double>( b ) * x );
        const long double lowest = static_cast<long double>( std::numeric_limits<T>::lowest() );
        const long double highest = static_cast<long double>( std::numeric_limits<T>::max() );
        // Written as a negated test so that a NaN, which fails every comparison, also ends up here
        // and never reaches the cast below.
        if( !( v > lowest ) )
        {
            return std::numeric_limits<T>::lowest();
        }
        // Equality must be caught too: where long double is no wider than double, the maximum of a
        // 64-bit type rounds up to a value the type cannot hold. For unsigned char, 200 and 250 at
        // x = 2 give -200 + 500 = 300, which becomes 255.
        if( !( v < highest ) )
        {
            return std::numeric_limits<T>::max();
        }
        return static_cast<T>( v );
    }
};

// The compound types from here on blend by component and are numeric only if their component type
// is, so integer vectors inherit the rounding and clamping above.
template<typename S>
struct Lerp<Imath::Vec2<S>, std::enable_if_t<Lerp<S>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Vec2<S> apply( const Imath::Vec2<S> &a, const Imath::Vec2<S> &b, double x )
    {
        return Imath::Vec2<S>( Lerp<S>::apply( a.x, b.x, x ), Lerp<S>::apply( a.y, b.y, x ) );
    }
};

template<typename S>
struct Lerp<Imath::Vec3<S>, std::enable_if_t<Lerp<S>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Vec3<S> apply( const Imath::Vec3<S> &a, const Imath::Vec3<S> &b, double x )
    {
        return Imath::Vec3<S>( Lerp<S>::apply( a.x, b.x, x ), Lerp<S>::apply( a.y, b.y, x ),
                               Lerp<S>::apply( a.z, b.z, x ) );
    }
};

// Color3 derives from Vec3, but a partial specialization does not match derived classes, so it
// needs its own. This also makes the result a colour rather than a vector.
template<typename S>
struct Lerp<Imath::Color3<S>, std::enable_if_t<Lerp<S>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Color3<S> apply( const Imath::Color3<S> &a, const Imath::Color3<S> &b, double x )
    {
        return Imath::Color3<S>( Lerp<S>::apply( a.x, b.x, x ), Lerp<S>::apply( a.y, b.y, x ),
                                 Lerp<S>::apply( a.z, b.z, x ) );
    }
};

// Alpha is blended like the other channels, with no premultiplication.
template<typename S>
struct Lerp<Imath::Color4<S>, std::enable_if_t<Lerp<S>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Color4<S> apply( const Imath::Color4<S> &a, const Imath::Color4<S> &b, double x )
    {
        return Imath::Color4<S>( Lerp<S>::apply( a.r, b.r, x ), Lerp<S>::apply( a.g, b.g, x ),
                                 Lerp<S>::apply( a.b, b.b, x ), Lerp<S>::apply( a.a, b.a, x ) );
    }
};

template<typename S>
struct Lerp<Imath::Matrix33<S>, std::enable_if_t<Lerp<S>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Matrix33<S> apply( const Imath::Matrix33<S> &a, const Imath::Matrix33<S> &b, double x )
    {
        Imath::Matrix33<S> result;
        for( int i = 0; i < 3; ++i )
        {
            for( int j = 0; j < 3; ++j )
            {
                result[i][j] = Lerp<S>::apply( a[i][j], b[i][j], x );
            }
        }
        return result;
    }
};

// Blends entry by entry, without splitting the matrix into rotation, scale and translation. The
// identity and a half turn about z meet at x = 0.5 in a matrix whose x and y rows are zero.
template<typename S>
struct Lerp<Imath::Matrix44<S>, std::enable_if_t<Lerp<S>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Matrix44<S> apply( const Imath::Matrix44<S> &a, const Imath::Matrix44<S> &b, double x )
    {
        Imath::Matrix44<S> result;
        for( int i = 0; i < 4; ++i )
        {
            for( int j = 0; j < 4; ++j )
            {
                result[i][j] = Lerp<S>::apply( a[i][j], b[i][j], x );
            }
        }
        return result;
    }
};

// The corners move independently, so extrapolation can cross them: the spans 0 to 1 and 2 to 2 at
// x = 2 give a minimum of 4 and a maximum of 3, which Imath regards as empty.
template<typename V>
struct Lerp<Imath::Box<V>, std::enable_if_t<Lerp<V>::numeric>>
{
    static constexpr bool numeric = true;
    static Imath::Box<V> apply( const Imath::Box<V> &a, const Imath::Box<V> &b, double x )
    {
        return Imath::Box<V>( Lerp<V>::apply( a.min, b.min, x ), Lerp<V>::apply( a.max, b.max, x ) );
    }
};

// Quaternions turn along the shorter arc instead of blending by component, which would not keep
// their length. q and -q stand for the same rotation, so the sign of b does not send the blend the
// long way round.
template<typename S>
struct Lerp<Imath::Quat<S>, std::enable_if_t<std::is_floating_point_v<S>>>
{
    static constexpr bool numeric = true;
    static Imath::Quat<S> apply( const Imath::Quat<S> &a, const Imath::Quat<S> &b, double x )
    {
        return Imath::slerpShortestArc( a, b, static_cast<S>( x ) );
    }
};

// Lets DataBlender tell data holding a std::vector, blended element by element, from data holding
// one value.
template<typename T>
struct IsVector : std::false_type
{
};

template<typename T>
struct IsVector<std::vector<T>> : std::true_type
{
};

// Object blending
// ===============

enum class Outcome
{
    // The only outcome for which Result::object is set.
    Blended,
    // Same class on both sides, but nothing to blend: inside a compound or
    // primitive the value of `a` is used.
    NotNumeric,
    // Different classes, sizes or layouts: the whole blend fails.
    Incompatible,
};

// What every blending step hands back; object is null unless outcome is Blended, so outcome has to
// be checked first.
struct Result
{
    Outcome outcome;
    Tamrel::ObjectPtr object;
};

Result incompatible()
{
    return Result{ Outcome::Incompatible, nullptr };
}

Result notNumeric()
{
    return Result{ Outcome::NotNumeric, nullptr };
}

// Declared ahead because blendMember calls it, and it in turn reaches blendMember through
// compounds and primitives.
Result blendObjects( const Tamrel::Object *a, const Tamrel::Object *b, double x );

// Makes an empty object of the class of `data` (through the registry, so
// that geometric data keeps its class).
template<typename DataType>
boost::intrusive_ptr<DataType> newDataLike( const DataType *data )
{
    // Uses the run-time type id, not DataType, which may be just the base class of the object at
    // hand.
    Tamrel::ObjectPtr o = Tamrel::Object::create( data->typeId() );
    if( !o )
    {
        // During a dispatch from blendObjects this exception is caught there and counts as not
        // numeric.
        throw Tamrel::InvalidArgumentException( boost::format( "Interpolation : cannot create data of type %1%" ) %
                                                data->typeName() );
    }
    return boost::static_pointer_cast<DataType>( o );
}

// Visitor for the dispatch on the class of a. It borrows b, which must stay alive during the call
// and be of the same class as a.
struct DataBlender
{
    const Tamrel::Data *b;
    double x;

    template<typename T>
    Result operator()( const Tamrel::TypedData<T> *a ) const
    {
        // Unchecked cast: blendObjects has compared the type ids beforehand, and blendFloats
        // passes two pointers of the same type.
        const Tamrel::TypedData<T> *typedB = static_cast<const Tamrel::TypedData<T> *>( b );
        if constexpr( IsVector<T>::value )
        {
            using Element = typename T::value_type;
            if constexpr( !Lerp<Element>::numeric )
            {
                // Decided before the sizes are compared, so two string vectors of different
                // lengths count as not numeric rather than incompatible, and a compound holding
                // them still blends.
                return notNumeric();
            }
            else
            {
                const T &va = a->readable();
                const T &vb = typedB->readable();
                // Elements are paired by position, so there is no sensible partner for the extra
                // ones. Two empty vectors pass and give an empty result.
                if( va.size() != vb.size() )
                {
                    return incompatible();
                }
                boost::intrusive_ptr<Tamrel::TypedData<T>> result = newDataLike( a );
                T &out = result->writable();
                out.resize( va.size() );
                for( std::size_t i = 0, n = va.size(); i < n; ++i )
                {
                    out[i] = Lerp<Element>::apply( va[i], vb[i], x );
                }
                // The new data starts without the interpretation of its source, so it is carried
                // over from a; that of b is not consulted.
                Tamrel::setGeometricInterpretation( result.get(), Tamrel::getGeometricInterpretation( a ) );
                return Result{ Outcome::Blended, result };
            }
        }
        else if constexpr( !Lerp<T>::numeric )
        {
            return notNumeric();
        }
        else
        {
            boost::intrusive_ptr<Tamrel::TypedData<T>> result = newDataLike( a );
            result->writable() = Lerp<T>::apply( a->readable(), typedB->readable(), x );
            Tamrel::setGeometricInterpretation( result.get(), Tamrel::getGeometricInterpretation( a ) );
            return Result{ Outcome::Blended, result };
        }
    }
};

// Blends one member of a compound or primitive: a non-numeric member comes
// from `a`. Null when the whole blend must fail.
template<typename T>
boost::intrusive_ptr<T> blendMember( const T *a, const T *b, double x )
{
    // One missing side is a mismatch. The compound routines deal with members that are null on
    // both sides before they call this.
    if( !a || !b )
    {
        return nullptr;
    }
    Result r = blendObjects( a, b, x );
    switch( r.outcome )
    {
    case Outcome::Blended:
        return boost::static_pointer_cast<T>( r.object );
    case Outcome::NotNumeric:
        // A copy, so the result does not share the member with a. Because a is used whatever x is,
        // a string still comes from a at x = 1.
        return boost::static_pointer_cast<T>( a->copy() );
    default:
        return nullptr;
    }
}

// Both maps must hold the same names. Equal sizes, plus finding every name of a in b, prove that
// without a second pass over b. A single failed member drops the partial result and returns null.
Tamrel::CompoundDataPtr blendCompoundData( const Tamrel::CompoundData *a, const Tamrel::CompoundData *b, double x )
{
    const Tamrel::CompoundDataMap &ma = a->readable();
    const Tamrel::CompoundDataMap &mb = b->readable();
    if( ma.size() != mb.size() )
    {
        return nullptr;
    }
    Tamrel::CompoundDataPtr result = new Tamrel::CompoundData;
    Tamrel::CompoundDataMap &out = result->writable();
    for( const auto &[name, member] : ma )
    {
        auto it = mb.find( name );
        if( it == mb.end() )
        {
            return nullptr;
        }
        // A member that is null on both sides agrees and stays null; blendMember would treat it as
        // a failure.
        if( !member && !it->second )
        {
            out[name] = nullptr;
            continue;
        }
        Tamrel::DataPtr blended = blendMember<Tamrel::Data>( member.get(), it->second.get(), x );
        if( !blended )
        {
            return nullptr;
        }
        out[name] = blended;
    }
    return result;
}

// The same scheme as blendCompoundData, but members may be any object, so whole hierarchies of
// primitives and nested compounds blend recursively.
Tamrel::CompoundObjectPtr blendCompoundObject( const Tamrel::CompoundObject *a, const Tamrel::CompoundObject *b,
                                               double x )
{
    const auto &ma = a->members();
    const auto &mb = b->members();
    if( ma.size() != mb.size() )
    {
        return nullptr;
    }
    Tamrel::CompoundObjectPtr result = new Tamrel::CompoundObject;
    auto &out = result->members();
    for( const auto &[name, member] : ma )
    {
        auto it = mb.find( name );
        if( it == mb.end() )
        {
            return nullptr;
        }
        if( !member && !it->second )
        {
            out[name] = nullptr;
            continue;
        }
        Tamrel::ObjectPtr blended = blendMember<Tamrel::Object>( member.get(), it->second.get(), x );
        if( !blended )
        {
            return nullptr;
        }
        out[name] = blended;
    }
    return result;
}

// Fills `result` with the blended variables of `a` and `b`; false when the
// layouts differ.
bool blendVariables( const Primitive *a, const Primitive *b, double x, Primitive *result )
{
    if( a->variables.size() != b->variables.size() )
    {
        return false;
    }
    for( const auto &[name, va] : a->variables )
    {
        auto it = b->variables.find( name );
        if( it == b->variables.end() )
        {
            return false;
        }
        const PrimitiveVariable &vb = it->second;
        // Indexed and unindexed data pair their elements differently, so both sides need indices
        // or neither. A differing interpolation would likewise give the elements another meaning.
        if( va.interpolation != vb.interpolation || bool( va.indices ) != bool( vb.indices ) )
        {
            return false;
        }
        // The data is blended without expanding the indices, which holds only if both sides refer
        // to the elements in the same order.
        if( va.indices && !va.indices->isEqualTo( vb.indices.get() ) )
        {
            return false;
        }
        // Unlike in a compound, data that is null on both sides fails here.
        Tamrel::DataPtr data = blendMember<Tamrel::Data>( va.data.get(), vb.data.get(), x );
        if( !data )
        {
            return false;
        }
        // May leave result partly filled when a later variable fails; blendPrimitives then
        // discards it.
        result->variables[name] =
            PrimitiveVariable( va.interpolation, data, va.indices ? va.indices->copy() : Tamrel::IntVectorDataPtr() );
    }
    return true;
}

// Calls the blender directly, as the class of both sides is known. Null means that the lengths
// differ.
Tamrel::FloatVectorDataPtr blendFloats( const Tamrel::FloatVectorData *a, const Tamrel::FloatVectorData *b, double x )
{
    Result r = DataBlender{ b, x }( a );
    return r.outcome == Outcome::Blended ? boost::static_pointer_cast<Tamrel::FloatVectorData>( r.object ) : nullptr;
}

PrimitivePtr blendMeshes( const MeshPrimitive *a, const MeshPrimitive *b, double x )
{
    // Topology cannot be blended, so faces, creases and corners must match exactly. The
    // sharpnesses are left out of this test because they are numbers and blend below.
    if( a->interpolation() != b->interpolation() || !a->verticesPerFace()->isEqualTo( b->verticesPerFace() ) ||
        !a->vertexIds()->isEqualTo( b->vertexIds() ) || !a->creaseLengths()->isEqualTo( b->creaseLengths() ) ||
        !a->creaseIds()->isEqualTo( b->creaseIds() ) || !a->cornerIds()->isEqualTo( b->cornerIds() ) )
    {
        return nullptr;
    }
    Tamrel::FloatVectorDataPtr creaseSharpnesses = blendFloats( a->creaseSharpnesses(), b->creaseSharpnesses(), x );
    Tamrel::FloatVectorDataPtr cornerSharpnesses = blendFloats( a->cornerSharpnesses(), b->cornerSharpnesses(), x );
    if( !creaseSharpnesses || !cornerSharpnesses )
    {
        return nullptr;
    }
    // Starts from the shared topology of a, then adds creases and corners with the blended
    // sharpnesses. The positions and other variables follow in blendVariables.
    MeshPrimitivePtr result = new MeshPrimitive( a->verticesPerFace(), a->vertexIds(), a->interpolation() );
    result->setCreases( a->creaseLengths(), a->creaseIds(), creaseSharpnesses );
    result->setCorners( a->cornerIds(), cornerSharpnesses );
    return result;
}

// Takes no x: all it handles is topology, which must be equal, and the moving parts are variables
// that blendVariables adds afterwards.
PrimitivePtr blendCurves( const CurvesPrimitive *a, const CurvesPrimitive *b )
{
    if( a->basis() != b->basis() || a->periodic() != b->periodic() ||
        !a->verticesPerCurve()->isEqualTo( b->verticesPerCurve() ) )
    {
        return nullptr;
    }
    return new CurvesPrimitive( a->verticesPerCurve(), a->basis(), a->periodic() );
}

PrimitivePtr blendPoints( const PointsPrimitive *a, const PointsPrimitive *b )
{
    if( a->getNumPoints() != b->getNumPoints() )
    {
        return nullptr;
    }
    return new PointsPrimitive( a->getNumPoints() );
}

// A sphere is described by numbers alone, so all four are blended and there is no topology to
// compare. The constructor judges the result; thetaMax of 180 and 360 at x = 1.5, for example,
// comes to 450.
PrimitivePtr blendSpheres( const SpherePrimitive *a, const SpherePrimitive *b, double x )
{
    const auto lerp = []( float va, float vb, double t ) { return Lerp<float>::apply( va, vb, t ); };
    try
    {
        return new SpherePrimitive( lerp( a->radius(), b->radius(), x ), lerp( a->zMin(), b->zMin(), x ),
                                    lerp( a->zMax(), b->zMax(), x ), lerp( a->thetaMax(), b->thetaMax(), x ) );
    }
    catch( const Tamrel::InvalidArgumentException & )
    {
        // Extrapolation can leave the valid range of the cuts.
        return nullptr;
    }
}

Result blendPrimitives( const Primitive *a, const Primitive *b, double x )
{
    // The classes are the same on both sides. Only the classes known here
    // can have their topology compared; those derived from them elsewhere
    // would lose their own members, so they are not blended either.
    PrimitivePtr result;
    // Compares exact ids, so a derived class takes the default branch. That returns before any
    // variable is blended, and inside a compound the whole primitive is then copied from a.
    switch( static_cast<int>( a->typeId() ) )
    {
    case MeshPrimitiveTypeId:
        result = blendMeshes( static_cast<const MeshPrimitive *>( a ), static_cast<const MeshPrimitive *>( b ), x );
        break;
    case CurvesPrimitiveTypeId:
        result = blendCurves( static_cast<const CurvesPrimitive *>( a ), static_cast<const CurvesPrimitive *>( b ) );
        break;
    case PointsPrimitiveTypeId:
        result = blendPoints( static_cast<const PointsPrimitive *>( a ), static_cast<const PointsPrimitive *>( b ) );
        break;
    case SpherePrimitiveTypeId:
        result =
            blendSpheres( static_cast<const SpherePrimitive *>( a ), static_cast<const SpherePrimitive *>( b ), x );
        break;
    default:
        return notNumeric();
    }
    // The topology comes first because blendVariables needs a primitive to fill. Either step
    // failing fails the primitive.
    if( !result || !blendVariables( a, b, x, result.get() ) )
    {
        return incompatible();
    }
    return Result{ Outcome::Blended, result };
}

Result blendObjects( const Tamrel::Object *a, const Tamrel::Object *b, double x )
{
    // The ids must be identical: an integer and a float do not blend, even though both are
    // numbers. The unchecked casts of b further down depend on this test.
    if( !a || !b || a->typeId() != b->typeId() )
    {
        return incompatible();
    }

    Tamrel::ObjectPtr result;
    // Compound data is tested before the general Data branch at the end, which would otherwise
    // take it, since it is data as well.
    if( const Tamrel::CompoundData *ca = Tamrel::runTimeCast<const Tamrel::CompoundData>( a ) )
    {
        result = blendCompoundData( ca, static_cast<const Tamrel::CompoundData *>( b ), x );
    }
    else if( const Tamrel::CompoundObject *oa = Tamrel::runTimeCast<const Tamrel::CompoundObject>( a ) )
    {
        result = blendCompoundObject( oa, static_cast<const Tamrel::CompoundObject *>( b ), x );
    }
    else if( a->typeId() == Camera::staticTypeId() )
    {
        const Camera *camera = static_cast<const Camera *>( a );
        // Only stored parameters count, not the defaults of the getters: a camera with a stored
        // focal length and one without do not blend. Resolutions of 640 by 480 and 1920 by 1080 at
        // x = 0.5 give 1280 by 780.
        Tamrel::CompoundDataPtr parameters =
            blendCompoundData( camera->parameters(), static_cast<const Camera *>( b )->parameters(), x );
        if( parameters )
        {
            result = new Camera( parameters );
        }
    }
    else if( const Primitive *primitive = Tamrel::runTimeCast<const Primitive>( a ) )
    {
        return blendPrimitives( primitive, static_cast<const Primitive *>( b ), x );
    }
    else if( const Tamrel::Data *data = Tamrel::runTimeCast<const Tamrel::Data>( a ) )
    {
        try
        {
            return Tamrel::dispatch( data, DataBlender{ static_cast<const Tamrel::Data *>( b ), x } );
        }
        catch( const Tamrel::InvalidArgumentException & )
        {
            // A data class the dispatch does not know: nothing to blend.
            return notNumeric();
        }
    }
    else
    {
        return notNumeric();
    }

    // Reached by the compound and camera branches, which report every failure as a null pointer;
    // the other branches have already returned.
    if( !result )
    {
        return incompatible();
    }
    return Result{ Outcome::Blended, result };
}

} // namespace

// The caller gets a new object or null. At this top level null covers both failures, so two
// strings give null here although the same strings inside a compound would yield a copy of the
// first. x is not clamped, and values outside 0 to 1 extrapolate.
Tamrel::ObjectPtr Interpolation::linear( const Tamrel::Object *a, const Tamrel::Object *b, double x )
{
    Result r = blendObjects( a, b, x );
    return r.outcome == Outcome::Blended ? r.object : nullptr;
}
