// The attributes of the USD scene's locations: visibility, purpose, kind and
// the custom attributes of namespaced names.

#include "USDSceneAttributes.h"

#include "USDSceneIO.h"
#include "USDSceneWriting.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/sdf/valueTypeName.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <tbb/concurrent_hash_map.h>

#include <string>

// Answers, lists, reads and writes the attributes of a scene location, sorting a name into
// visibility, purpose, kind or, when it holds a colon, a custom attribute. The reading methods
// first hand over to the reading view when the scene is writing a layer, since such a location is
// known by its path and has no prim to ask; after that they treat the root as having no
// attributes. Writing runs through an author object handed over by authorLocation, so one template
// applies the same rules whatever the author's type. Whether a value type can be converted is
// remembered in one table for the whole process, shared between threads.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::USDSceneAttributes;
using namespace TamrelUSD::USDSceneIO;
using namespace TamrelUSD::USDSceneWriting;
using Tamrel::InternedString;

namespace
{

// Both names hold a colon, so they would also pass hasNamespace. They must be compared before that
// test everywhere, or "usd:purpose" and "usd:kind" would be handled as custom attributes of those
// names.
const InternedString g_purposeAttributeName( "usd:purpose" );
const InternedString g_kindAttributeName( "usd:kind" );

const char *const g_context = "USDScene";
const char *const g_writeAttributeContext = "USDScene::writeAttribute";

// A colon anywhere counts: "user:id" is namespaced, "radius" is not. This does not check that the
// name is one USD accepts; the writer settles that separately.
bool hasNamespace( const InternedString &name )
{
    return name.string().find( ':' ) != std::string::npos;
}

} // namespace

namespace TamrelUSD
{
namespace USDSceneAttributes
{

// Finds out by trial: the type's own default value is converted, and a null result means the host
// has no form for it. The answer depends on the type alone, so an attribute without a value can be
// judged too. An invalid type name gives false without a conversion.
bool hasHostForm( const SdfValueTypeName &typeName )
{
    using Forms = tbb::concurrent_hash_map<TfToken, bool, TfHashCompare<TfToken>>;
    // Lives as long as the process and is used by every scene and reading thread, hence the
    // concurrent map.
    static Forms g_forms;
    const TfToken key = typeName.GetAsToken();
    {
        // The accessor locks the entry it finds, so its scope ends before the conversion below.
        Forms::const_accessor found;
        if( g_forms.find( found, key ) )
        {
            return found->second;
        }
    }
    const bool form = typeName && DataAlgo::fromUSD( typeName.GetDefaultValue(), typeName, true );
    // Two threads that miss together both convert and reach the same answer; the second insert
    // leaves the first entry as it is, so no further locking is needed.
    g_forms.insert( { key, form } );
    return form;
}

} // namespace USDSceneAttributes
} // namespace TamrelUSD

namespace
{

// Shared by hasAttribute and attributeNames so that the two agree on when visibility is present.
bool hasAuthoredVisibility( const UsdPrim &prim )
{
    return hasAuthoredValue( visibilityAttribute( prim ) );
}

void warnExpected( const char *expected, const char *got, const InternedString &name )
{
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                 boost::format( "Expected %s but got %s for \"%s\"." ) % expected % got % name.string() );
}

// Whether the author's prim can hold the imageable attribute `name`; a
// warning when it cannot (the root, a prim that is not imageable).
template<typename Author>
bool imageableToWrite( const Author &author, const InternedString &name )
{
    // The template keyword is required because the type of `author` depends on a template
    // parameter; without it the angle bracket would parse as a comparison.
    if( author.template isA<UsdGeomImageable>() )
    {
        return true;
    }
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                 boost::format( "\"%1%\" is not imageable and cannot hold \"%2%\"" ) % author.path().GetAsString() %
                     name.string() );
    return false;
}

// `value` as T, or null after a warning when it is anything else.
template<typename T>
const T *reportedCast( const Tamrel::Object *value, const InternedString &name )
{
    if( !value )
    {
        warnExpected( T::staticTypeName(), "no value", name );
        return nullptr;
    }
    if( const T *result = Tamrel::runTimeCast<const T>( value ) )
    {
        return result;
    }
    warnExpected( T::staticTypeName(), value->typeName(), name );
    return nullptr;
}

// Writes the attribute `name` of a location through `author`: visibility,
// purpose and kind by their rules, namespaced names as custom attributes.
template<typename Author>
void writeAttributeWith( USDScene::IO &io, const Author &author, const InternedString &name,
                         const Tamrel::Object *attribute, UsdTimeCode time )
{
    if( name == TamrelScene::SceneInterface::visibilityName )
    {
        // The value's type is checked first and the prim second, and the attribute is created only
        // after both pass, so a rejected write leaves no empty attribute behind.
        if( const Tamrel::BoolData *visible = reportedCast<Tamrel::BoolData>( attribute, name ) )
        {
            if( imageableToWrite( author, name ) )
            {
                // True is written as "inherited", not as a forced visible state: a location below
                // an invisible parent stays hidden even when true is written here. False becomes
                // "invisible".
                author.set( author.create( UsdGeomTokens->visibility, SdfValueTypeNames->Token ),
                            VtValue( visible->readable() ? UsdGeomTokens->inherited : UsdGeomTokens->invisible ),
                            time );
            }
        }
        // Returns even when the value was refused, so that a special name cannot fall through to
        // the custom attributes below.
        return;
    }
    if( name == g_purposeAttributeName )
    {
        if( const Tamrel::StringData *purpose = reportedCast<Tamrel::StringData>( attribute, name ) )
        {
            if( imageableToWrite( author, name ) )
            {
                // Uniform and set at the default time: `time` is left unused, matching
                // readAttribute, which reads purpose at the default time alone.
                author.set( author.create( UsdGeomTokens->purpose, SdfValueTypeNames->Token, SdfVariabilityUniform ),
                            VtValue( TfToken( purpose->readable() ) ), UsdTimeCode::Default() );
            }
        }
        return;
    }
    if( name == g_kindAttributeName )
    {
        if( const Tamrel::StringData *kind = reportedCast<Tamrel::StringData>( attribute, name ) )
        {
            // Kind is metadata of the prim rather than an attribute, so it takes no time and needs
            // no imageable prim; the author reports failure by its result.
            if( !author.setKind( TfToken( kind->readable() ) ) )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                             boost::format( "Unable to write kind \"%1%\" to \"%2%\"" ) % kind->readable() %
                                 author.path().GetString() );
            }
        }
        return;
    }

    // A plain name such as "radius" is left unwritten without a message. hasAttribute and
    // readAttribute answer false and null for such names as well.
    if( !hasNamespace( name ) )
    {
        return;
    }
    const Tamrel::Data *data = Tamrel::runTimeCast<const Tamrel::Data>( attribute );
    if( !data )
    {
        return;
    }
    // A name USD cannot hold is renamed, as a location's is, rather than
    // fail the whole scene.
    bool renamed = false;
    // The lambda lets the name table ask whether the prim already holds a candidate name, so that
    // a renamed attribute does not land on an existing one.
    const std::string usdName = io.writtenAttributeNames.name(
        author.path(), name.string(), [&author]( const std::string &n ) { return author.has( TfToken( n ) ); },
        renamed );
    if( renamed )
    {
        // A valid name can still come back changed, when an earlier renaming took it, so the
        // message is chosen by the validity of the requested name. Both texts take the same two
        // arguments.
        const char *const text = ValidNames::isValidPropertyName( name.string() )
                                     ? "\"%1%\" was taken by an attribute renamed before it: written as \"%2%\""
                                     : "\"%1%\" is not a valid USD attribute name: written as \"%2%\"";
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( text ) % name.string() %
                         author.path().AppendProperty( TfToken( usdName ) ).GetAsString() );
    }
    // When USD refuses the attribute (a type without USD form) it has said
    // so; there is nothing to set the value on.
    const auto usdAttribute = author.create( TfToken( usdName ), DataAlgo::valueTypeName( data ), SdfVariabilityVarying,
                                             /* custom = */ true );
    if( usdAttribute )
    {
        author.set( usdAttribute, DataAlgo::toUSD( data, false ), time );
    }
}

} // namespace

bool USDScene::hasAttribute( const Name &name ) const
{
    // The view's own IO wraps a stage and has no layer, so its readingView is null and the call
    // goes one level deep only. A location missing from the view throws there.
    if( const USDScenePtr view = readingView() )
    {
        return view->hasAttribute( name );
    }
    if( isRoot() )
    {
        return false;
    }
    const UsdPrim &prim = location->prim;
    if( name == visibilityName )
    {
        return hasAuthoredVisibility( prim );
    }
    if( name == g_purposeAttributeName )
    {
        return hasAuthoredPurpose( prim );
    }
    if( name == g_kindAttributeName )
    {
        return hasKind( prim );
    }
    if( !hasNamespace( name ) )
    {
        return false;
    }
    const UsdAttribute attribute = prim.GetAttribute( TfToken( name.string() ) );
    // GetAttribute returns an object even for a name the prim lacks, so its validity is tested
    // first. The name is looked up in its USD spelling, the one attributeNames lists.
    return attribute && isHostAttribute( attribute );
}

void USDScene::attributeNames( NameList &attrs ) const
{
    if( const USDScenePtr view = readingView() )
    {
        view->attributeNames( attrs );
        return;
    }
    // The caller's list is replaced, not added to as in childNames. It is cleared before the root
    // test, so the root yields an empty list.
    attrs.clear();
    if( isRoot() )
    {
        return;
    }
    const UsdPrim &prim = location->prim;
    if( hasAuthoredVisibility( prim ) )
    {
        attrs.push_back( visibilityName );
    }
    if( hasAuthoredPurpose( prim ) )
    {
        attrs.push_back( g_purposeAttributeName );
    }
    if( hasKind( prim ) )
    {
        attrs.push_back( g_kindAttributeName );
    }
    // Only authored attributes are visited, which keeps out schema attributes that have nothing
    // but a fallback value.
    for( const UsdAttribute &attribute : prim.GetAuthoredAttributes() )
    {
        if( !isCustomAttribute( attribute ) )
        {
            continue;
        }
        // Declared-only, blocked and connection-only attributes are listed
        // (and read as null); types the host cannot hold (assets, time
        // codes, 2 x 2 matrices...) are not, with one word per file.
        const SdfValueTypeName typeName = attribute.GetTypeName();
        if( hasHostForm( typeName ) )
        {
            attrs.emplace_back( attribute.GetName().GetString() );
        }
        else if( io->onceMessages.first( "attributeType:" + typeName.GetAsToken().GetString() ) )
        {
            // The "attributeType:" prefix keeps these keys apart from the "reader:" keys that
            // canReadObjectOrWarn puts in the same set.
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Attributes of type \"%1%\" have no host form and are left out (first "
                                        "\"%2%\" in \"%3%\")" ) %
                             typeName.GetAsToken().GetString() % attribute.GetPath().GetAsString() %
                             io->displayName() );
        }
    }
}

Tamrel::ConstObjectPtr USDScene::readAttribute( const Name &name, double time ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readAttribute( name, time );
    }
    if( isRoot() )
    {
        return nullptr;
    }
    const UsdPrim &prim = location->prim;
    if( name == visibilityName )
    {
        const UsdAttribute attribute = visibilityAttribute( prim );
        // Without an authored value the result is null, not the schema's fallback "inherited", so
        // a caller can tell an unset visibility from one set to true.
        if( !hasAuthoredValue( attribute ) )
        {
            return nullptr;
        }
        TfToken visibility;
        attribute.Get( &visibility, timeCode( time ) );
        if( visibility == UsdGeomTokens->inherited )
        {
            return new Tamrel::BoolData( true );
        }
        if( visibility == UsdGeomTokens->invisible )
        {
            return new Tamrel::BoolData( false );
        }
        // Reached for any other token, and when Get finds no value and leaves the token empty.
        return nullptr;
    }
    if( name == g_purposeAttributeName )
    {
        // An unauthored purpose reads as null rather than as the schema's fallback "default", in
        // line with hasAttribute.
        if( !hasAuthoredPurpose( prim ) )
        {
            return nullptr;
        }
        // Purpose is not meant to be animated: only the default value counts.
        TfToken purpose;
        UsdGeomImageable( prim ).GetPurposeAttr().Get( &purpose, UsdTimeCode::Default() );
        return new Tamrel::StringData( purpose.GetString() );
    }
    if( name == g_kindAttributeName )
    {
        TfToken kind;
        if( UsdModelAPI( prim ).GetKind( &kind ) )
        {
            return new Tamrel::StringData( kind.GetString() );
        }
        return nullptr;
    }
    if( !hasNamespace( name ) )
    {
        return nullptr;
    }
    const UsdAttribute attribute = prim.GetAttribute( TfToken( name.string() ) );
    if( !attribute || !isHostAttribute( attribute ) )
    {
        return nullptr;
    }
    return DataAlgo::fromUSD( attribute, timeCode( time ), true );
}

void USDScene::writeAttribute( const Name &name, const Tamrel::Object *attribute, double time )
{
    // Converted once, here, so that the writing template deals in USD time codes only.
    const UsdTimeCode code = timeCode( time );
    // The lambda takes its author as auto because writeAttributeWith is compiled separately for
    // each author type that authorLocation passes.
    authorLocation( *io, *location,
                    [&]( const auto &author ) { writeAttributeWith( *io, author, name, attribute, code ); } );
}
