/*
 * Tests the run-time typed object system from class identity up to nested containers. The table of
 * data classes drives the broad tests: an entry's id or name creates an object, a numbered sample
 * gives it a value, and the result is checked through dispatch, comparison, hashing or copying.
 * The remaining tests pin down single rules with hand-picked values, such as what a failed cast,
 * an unknown name or a missing member returns. Each test builds its own objects, so none relies on
 * another having run first.
 */
#include "DataSamples.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace Tamrel;
using DataSamples::typeTable;

namespace DataTestClasses
{

// A data class of this test's own, unknown to the dispatch.
class UnknownData : public Tamrel::Data
{
  public:
    TAMREL_DECLARE_OBJECT( UnknownData, Tamrel::Data )
};

// The id and the name both reappear in the exact message expected by
// UnknownClassesRaiseWithIdAndName, so a change here must be made there too.
TAMREL_DEFINE_OBJECT( UnknownData, 1999 )

bool UnknownData::isEqualTo( const Tamrel::Object *other ) const
{
    // The class adds no state, so this and the five overrides below only forward to the base. A
    // member added to the class would have to be handled in each of them, or copies, comparisons
    // and hashes would disagree about it.
    return Data::isEqualTo( other );
}
void UnknownData::hash( Tamrel::MurmurHash &h ) const
{
    Data::hash( h );
}
std::size_t UnknownData::memoryUsage() const
{
    return Data::memoryUsage();
}
void UnknownData::copyFrom( const Tamrel::Object *other, CopyContext &context )
{
    Data::copyFrom( other, context );
}
void UnknownData::saveMembers( SaveContext &context ) const
{
    Data::saveMembers( context );
}
void UnknownData::loadMembers( LoadContext &context )
{
    Data::loadMembers( context );
}

} // namespace DataTestClasses

namespace
{

// What the functor saw: the static class of the pointer it was given.
struct StaticClass
{
    // The object itself is ignored: D is deduced from the pointer type that dispatch hands over,
    // so the result shows which case was chosen. The offset shows that extra arguments reach the
    // functor, since id n must come back as n + 1000 when 1000 is passed.
    template<typename D>
    std::pair<int, std::string> operator()( const D *, int offset ) const
    {
        return { static_cast<int>( D::staticTypeId() ) + offset, D::staticTypeName() };
    }
};

TEST( DispatchTest, EveryTypeIdReachesItsOwnClass )
{
    // Pins the table's size, because the loops over it would pass just as quietly with classes
    // missing, or with no entries at all.
    ASSERT_EQ( typeTable().size(), 70u );
    for( const auto &entry : typeTable() )
    {
        DataPtr data = runTimeCast<Data>( Object::create( static_cast<TypeId>( entry.id ) ) );
        ASSERT_TRUE( data ) << entry.name;
        // The cast to a const base pointer hides the concrete class from the compiler, so only the
        // run-time type id can lead to the right case.
        const auto seen = dispatch( static_cast<const Data *>( data.get() ), StaticClass(), 1000 );
        EXPECT_EQ( seen.first, entry.id + 1000 ) << entry.name;
        EXPECT_EQ( seen.second, entry.name );
    }
}

TEST( DispatchTest, MutableFormHandsOutWritableData )
{
    // Made right here, so that the compiler sees the object's real size
    // next to the casts of every case: this file builds with warnings as
    // errors only if the dispatch keeps those checks quiet.
    FloatVectorDataPtr data = new FloatVectorData( { 1.0f, 2.0f } );
    // The non-const pointer selects the form that lets the functor write. The 4 travels through
    // dispatch to SetSample as the sample number, and the same 4 picks the expected value below.
    dispatch( static_cast<Data *>( data.get() ), DataSamples::SetSample(), 4 );
    EXPECT_EQ( data->readable(), DataSamples::Sample<std::vector<float>>::get( 4 ) );
}

TEST( DispatchTest, UnknownClassesRaiseWithIdAndName )
{
    // CompoundData is a genuine Data class that dispatch does not handle, so it must fail in the
    // same way as a class dispatch has never heard of. The messages are compared whole, including
    // the space at their end.
    const std::pair<DataPtr, std::string> cases[] = {
        { runTimeCast<Data>( Object::create( "UnknownData" ) ), "Data has unknown type '1999' / 'UnknownData' " },
        { runTimeCast<Data>( Object::create( "CompoundData" ) ), "Data has unknown type '1003' / 'CompoundData' " },
    };
    for( const auto &c : cases )
    {
        try
        {
            dispatch( static_cast<const Data *>( c.first.get() ), StaticClass(), 0 );
            // Reached only when dispatch returns normally; without it a missing exception would go
            // unnoticed.
            ADD_FAILURE() << "no exception for " << c.second;
        }
        catch( const InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), c.second );
        }
    }
}

TEST( RunTimeTypedTest, IdentityAndInstanceChecks )
{
    V3fVectorDataPtr points = new V3fVectorData;
    // Asking through the root class shows that the answers come from the object and not from the
    // pointer's static type.
    const RunTimeTyped *r = points.get();
    EXPECT_EQ( r->typeId(), V3fVectorDataTypeId );
    EXPECT_STREQ( r->typeName(), "V3fVectorData" );
    // The whole chain counts, including the class itself, which is where isInstanceOf differs from
    // inheritsFrom.
    for( TypeId id : { V3fVectorDataTypeId, V3fVectorDataBaseTypeId, DataTypeId, ObjectTypeId, RunTimeTypedTypeId } )
    {
        EXPECT_TRUE( r->isInstanceOf( id ) ) << id;
    }
    for( const char *name : { "V3fVectorData", "V3fVectorDataBase", "Data", "Object", "RunTimeTyped" } )
    {
        EXPECT_TRUE( r->isInstanceOf( name ) ) << name;
    }
    EXPECT_FALSE( r->isInstanceOf( Color3fVectorDataTypeId ) );
    EXPECT_FALSE( r->isInstanceOf( CompoundDataTypeId ) );
    EXPECT_FALSE( r->isInstanceOf( "Color3fVectorData" ) );
    // The cast gives the null pointer the type of a name, so the name overload is the one tested;
    // a null name matches no class.
    EXPECT_FALSE( r->isInstanceOf( static_cast<const char *>( nullptr ) ) );
}

TEST( RunTimeTypedTest, BaseWalkFollowsTheClassChain )
{
    // Bases are listed nearest first, without the class itself. The extra parentheses keep the
    // commas in the braces from splitting the macro's arguments.
    EXPECT_EQ( RunTimeTyped::baseTypeIds( V3fVectorDataTypeId ),
               ( std::vector<TypeId>{ V3fVectorDataBaseTypeId, DataTypeId, ObjectTypeId, RunTimeTypedTypeId } ) );
    EXPECT_EQ( RunTimeTyped::baseTypeIds( CompoundObjectTypeId ),
               ( std::vector<TypeId>{ ObjectTypeId, RunTimeTypedTypeId } ) );
    EXPECT_EQ( RunTimeTyped::baseTypeId( FloatDataTypeId ), DataTypeId );
    // The root has no base, and InvalidTypeId marks the end of the walk.
    EXPECT_EQ( RunTimeTyped::baseTypeId( RunTimeTypedTypeId ), InvalidTypeId );
    EXPECT_EQ( FloatData::baseTypeId(), DataTypeId );
    EXPECT_STREQ( V2fData::baseTypeName(), "V2fDataBase" );
    EXPECT_STREQ( RunTimeTyped::baseTypeName( "CompoundData" ), "Data" );

    EXPECT_TRUE( RunTimeTyped::inheritsFrom( V3fDataTypeId, DataTypeId ) );
    EXPECT_TRUE( RunTimeTyped::inheritsFrom( "CompoundData", "Object" ) );
    // Inheritance is strict here: a class does not inherit from itself.
    EXPECT_FALSE( RunTimeTyped::inheritsFrom( DataTypeId, DataTypeId ) );
    EXPECT_FALSE( RunTimeTyped::inheritsFrom( CompoundObjectTypeId, DataTypeId ) );
    EXPECT_FALSE( RunTimeTyped::inheritsFrom( "NoSuchClass", "Object" ) );

    EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( "InternedStringVectorData" ), InternedStringVectorDataTypeId );
    EXPECT_STREQ( RunTimeTyped::typeNameFromTypeId( Box3dDataTypeId ), "Box3dData" );
    EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( "NoSuchClass" ), InvalidTypeId );

    const auto derived = RunTimeTyped::derivedTypeIds( DataTypeId );
    // The set makes the checks independent of the order of the list. V3fVectorData sits two levels
    // below Data, so indirect descendants must be included.
    const std::set<TypeId> derivedSet( derived.begin(), derived.end() );
    EXPECT_TRUE( derivedSet.count( CompoundDataTypeId ) );
    EXPECT_TRUE( derivedSet.count( V3fVectorDataTypeId ) );
    EXPECT_FALSE( derivedSet.count( CompoundObjectTypeId ) );
}

TEST( RunTimeTypedTest, CastsCheckTheClass )
{
    ObjectPtr o = new V3fData( Imath::V3f( 1, 2, 3 ) );
    EXPECT_TRUE( runTimeCast<V3fData>( o ) );
    EXPECT_TRUE( runTimeCast<TypedData<Imath::V3f>>( o ) );
    EXPECT_TRUE( runTimeCast<Data>( o ) );
    // Differs from the stored class only in its component type, which is enough to make the cast
    // fail.
    EXPECT_FALSE( runTimeCast<V3dData>( o ) );
    EXPECT_FALSE( runTimeCast<CompoundObject>( o ) );
    EXPECT_FALSE( runTimeCast<Data>( ObjectPtr() ) );

    ConstObjectPtr c = o;
    ConstV3fDataPtr v = runTimeCast<const V3fData>( c );
    ASSERT_TRUE( v );
    EXPECT_EQ( v->readable(), Imath::V3f( 1, 2, 3 ) );
    const Object *raw = o.get();
    // The raw pointer form yields the same object, not a copy of it.
    EXPECT_EQ( runTimeCast<const V3fData>( raw ), v.get() );
    EXPECT_EQ( runTimeCast<const IntData>( raw ), nullptr );
}

TEST( ObjectTest, CreateByIdAndNameForEveryClass )
{
    for( const auto &entry : typeTable() )
    {
        const TypeId id = static_cast<TypeId>( entry.id );
        ObjectPtr byId = Object::create( id );
        ObjectPtr byName = Object::create( entry.name );
        ASSERT_TRUE( byId ) << entry.name;
        ASSERT_TRUE( byName ) << entry.name;
        EXPECT_EQ( byId->typeId(), id );
        EXPECT_EQ( byName->typeId(), id );
        EXPECT_STREQ( byName->typeName(), entry.name );
        EXPECT_TRUE( Object::isType( id ) );
        EXPECT_TRUE( Object::isType( entry.name ) );
        EXPECT_FALSE( Object::isAbstractType( id ) );
        // New data is equal to other new data of its class, and geometric
        // data starts uninterpreted.
        EXPECT_TRUE( byId->isEqualTo( byName.get() ) ) << entry.name;
        EXPECT_EQ( getGeometricInterpretation( static_cast<Data *>( byId.get() ) ), GeometricData::None );
    }
    // The loop above cannot cover these two: dispatch rejects CompoundData, and CompoundObject is
    // not a Data, while every table entry has to pass through dispatch.
    for( const char *name : { "CompoundData", "CompoundObject" } )
    {
        ObjectPtr o = Object::create( name );
        ASSERT_TRUE( o );
        EXPECT_STREQ( o->typeName(), name );
    }
    // An unknown name or id gives a null pointer, not an exception.
    EXPECT_FALSE( Object::create( "NoSuchClass" ) );
    EXPECT_FALSE( Object::create( static_cast<TypeId>( 424242 ) ) );
    // Abstract classes are known but not creatable.
    EXPECT_FALSE( Object::create( DataTypeId ) );
    EXPECT_FALSE( Object::create( "Object" ) );
    EXPECT_TRUE( Object::isType( DataTypeId ) );
    EXPECT_TRUE( Object::isAbstractType( "Data" ) );
    EXPECT_FALSE( Object::isType( "NoSuchClass" ) );
}

TEST( ObjectTest, NewValuesAreZeroOrIdentity )
{
    // Imath's default vector constructor leaves its components unset, so the zeros must come from
    // the data class. Matrices and quaternions default to identity and boxes to empty.
    EXPECT_EQ( V3fData().readable(), Imath::V3f( 0 ) );
    EXPECT_EQ( Color4fData().readable(), Imath::Color4f( 0, 0, 0, 0 ) );
    EXPECT_EQ( M44dData().readable(), Imath::M44d() );
    EXPECT_EQ( QuatfData().readable(), Imath::Quatf() );
    EXPECT_TRUE( Box3fData().readable().isEmpty() );
    EXPECT_EQ( HalfData().readable(), half( 0.0f ) );
    EXPECT_EQ( IntData().readable(), 0 );
    EXPECT_TRUE( StringVectorData().readable().empty() );
}

// Copies are deep and equal, hashes follow equality, and any change to the
// value, the interpretation or the class makes objects unequal with a
// different hash.
TEST( ObjectTest, CopyEqualityAndHashForEveryClass )
{
    for( const auto &entry : typeTable() )
    {
        SCOPED_TRACE( entry.name );
        DataPtr a = runTimeCast<Data>( Object::create( entry.name ) );
        DataPtr b = runTimeCast<Data>( Object::create( entry.name ) );
        ASSERT_TRUE( a && b );
        // Two separately created objects get the same sample, so equality below can only come from
        // their values.
        DataSamples::setSample( a.get(), 1 );
        DataSamples::setSample( b.get(), 1 );
        EXPECT_TRUE( *a == *b );
        EXPECT_EQ( a->hash(), b->hash() );

        DataPtr copy = a->copy();
        ASSERT_TRUE( copy );
        EXPECT_NE( copy.get(), a.get() );
        EXPECT_EQ( copy->typeId(), a->typeId() );
        EXPECT_TRUE( *copy == *a );
        EXPECT_EQ( copy->hash(), a->hash() );

        // Changing the copy leaves the original alone.
        DataSamples::setSample( copy.get(), 2 );
        // This relies on samples 1 and 2 being different for every class in the table.
        EXPECT_TRUE( *copy != *a );
        EXPECT_NE( copy->hash(), a->hash() );
        EXPECT_TRUE( *a == *b );

        if( entry.geometric )
        {
            // Both objects still hold sample 1, so the interpretation is the only thing that can
            // separate them.
            setGeometricInterpretation( b.get(), GeometricData::Point );
            EXPECT_EQ( getGeometricInterpretation( b.get() ), GeometricData::Point );
            EXPECT_FALSE( a->isEqualTo( b.get() ) );
            EXPECT_NE( a->hash(), b->hash() );
            DataPtr bCopy = b->copy();
            EXPECT_EQ( getGeometricInterpretation( bCopy.get() ), GeometricData::Point );
        }
        else
        {
            // Setting an interpretation on a class that has none is silently ignored, so b stays
            // equal to a.
            setGeometricInterpretation( b.get(), GeometricData::Point );
            EXPECT_EQ( getGeometricInterpretation( b.get() ), GeometricData::None );
            EXPECT_TRUE( a->isEqualTo( b.get() ) );
        }
        EXPECT_GE( a->memoryUsage(), sizeof( Object ) );
    }
}

TEST( ObjectTest, SameValuesInDifferentClassesDiffer )
{
    // Identical bytes, different classes.
    IntDataPtr i = new IntData( 1065353216 );
    FloatDataPtr f = new FloatData( 1.0f );
    V3fDataPtr v = new V3fData( Imath::V3f( 1, 2, 3 ) );
    Color3fDataPtr c = new Color3fData( Imath::Color3f( 1, 2, 3 ) );
    EXPECT_FALSE( i->isEqualTo( f.get() ) );
    EXPECT_NE( i->hash(), f->hash() );
    EXPECT_FALSE( v->isEqualTo( c.get() ) );
    EXPECT_NE( v->hash(), c->hash() );
    EXPECT_FALSE( v->isEqualTo( nullptr ) );
}

TEST( ObjectTest, VectorHashesDependOnLengthAndOrder )
{
    // Repeated zeros catch a hash that ignores length, and swapped pairs one that ignores order.
    // In the strings, "ab", "c" and "a", "bc" join to the same characters, so the boundaries
    // between elements must count as well.
    const std::vector<std::vector<float>> floats = { {}, { 0.0f }, { 0.0f, 0.0f }, { 1.0f, 2.0f }, { 2.0f, 1.0f } };
    const std::vector<std::vector<std::string>> strings = { {}, { "" }, { "", "" }, { "ab", "c" }, { "a", "bc" } };
    const std::vector<std::vector<bool>> bools = { {}, { false }, { false, false }, { true, false }, { false, true } };
    std::set<MurmurHash> hashes;
    for( const auto &v : floats )
    {
        hashes.insert( FloatVectorDataPtr( new FloatVectorData( v ) )->hash() );
    }
    for( const auto &v : strings )
    {
        hashes.insert( StringVectorDataPtr( new StringVectorData( v ) )->hash() );
    }
    for( const auto &v : bools )
    {
        hashes.insert( BoolVectorDataPtr( new BoolVectorData( v ) )->hash() );
    }
    // All 5 + 5 + 5 = 15 hashes must be distinct, so even the empty vectors of the three classes
    // may not share one.
    EXPECT_EQ( hashes.size(), floats.size() + strings.size() + bools.size() );
}

TEST( CompoundDataTest, MembersCopiesAndComparison )
{
    CompoundDataPtr c = new CompoundData;
    c->writable()["f"] = new FloatData( 2.5f );
    c->writable()["p"] = new V3fVectorData( { Imath::V3f( 1 ) }, GeometricData::Point );

    EXPECT_EQ( c->member<FloatData>( "f" )->readable(), 2.5f );
    // By default a member of another class and a missing member both give null; passing true as
    // the second argument turns both into exceptions.
    EXPECT_EQ( c->member<IntData>( "f" ), nullptr );
    EXPECT_EQ( c->member<FloatData>( "missing" ), nullptr );
    EXPECT_TRUE( c->member( "p" ) );
    EXPECT_THROW( c->member<IntData>( "f", true ), InvalidArgumentException );
    EXPECT_THROW( c->member<IntData>( "missing", true ), InvalidArgumentException );
    // The third argument creates the missing member and stores it under the name, so the next
    // lookup finds the same object.
    IntData *created = c->member<IntData>( "n", false, true );
    ASSERT_TRUE( created );
    EXPECT_EQ( c->member<IntData>( "n" ), created );

    CompoundDataPtr copy = c->copy();
    EXPECT_TRUE( *copy == *c );
    EXPECT_EQ( copy->hash(), c->hash() );
    // Deep: members are distinct objects.
    EXPECT_NE( copy->member<FloatData>( "f" ), c->member<FloatData>( "f" ) );
    copy->member<FloatData>( "f" )->writable() = 3.0f;
    EXPECT_EQ( c->member<FloatData>( "f" )->readable(), 2.5f );
    EXPECT_TRUE( *copy != *c );
    EXPECT_NE( copy->hash(), c->hash() );

    CompoundDataPtr fewer = c->copy();
    fewer->writable().erase( "n" );
    EXPECT_FALSE( fewer->isEqualTo( c.get() ) );
    CompoundDataPtr renamed = fewer->copy();
    // The new member "m" holds 0 just as "n" does in c, so both have three members with equal
    // values and only a name differs.
    renamed->writable()["m"] = new IntData( 0 );
    EXPECT_FALSE( renamed->isEqualTo( c.get() ) );
    EXPECT_NE( renamed->hash(), c->hash() );
}

TEST( CompoundObjectTest, SharedMembersStaySharedInCopies )
{
    CompoundObjectPtr o = new CompoundObject;
    ObjectPtr shared = new IntVectorData( { 1, 2, 3 } );
    // One object under two names: the copy must hold one new object under both, not two equal
    // ones.
    o->members()["a"] = shared;
    o->members()["b"] = shared;
    o->members()["nested"] = new CompoundData( { { "x", new StringData( "y" ) } } );

    CompoundObjectPtr copy = o->copy();
    EXPECT_TRUE( *copy == *o );
    EXPECT_EQ( copy->hash(), o->hash() );
    EXPECT_NE( copy->members()["a"], shared );
    EXPECT_EQ( copy->members()["a"], copy->members()["b"] );
    EXPECT_EQ( copy->member<CompoundData>( "nested" )->member<StringData>( "x" )->readable(), "y" );
    EXPECT_EQ( o->member<IntData>( "a" ), nullptr );

    CompoundObjectPtr other = o->copy();
    // The change lies two levels down, so comparison and hash must descend through the nested
    // data. Had the copy shared it with o, both would have changed and still compared equal.
    other->member<CompoundData>( "nested" )->member<StringData>( "x" )->writable() = "z";
    EXPECT_FALSE( other->isEqualTo( o.get() ) );
    EXPECT_NE( other->hash(), o->hash() );
}

} // namespace
