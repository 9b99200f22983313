/*
 * Implements what all primitives share: a map of named variables, each with an interpolation, data
 * and optional indices. A derived class supplies variableSize, which the validity check uses to
 * decide how many elements a variable needs. Variables are not checked when they are stored, so
 * they may be invalid until someone asks. Derived classes call the methods here before handling
 * their own members, both when saving and when loading.
 */
#include "TamrelScene/Primitive.h"

#include "PrimitiveDetail.h"

#include "Tamrel/Exception.h"

#include <boost/format.hpp>

using namespace TamrelScene;

namespace
{

const int g_ioVersion = 1;
// Saving and loading both find entries by these names, so changing one makes existing files
// unreadable.
const Tamrel::InternedString g_variablesEntry( "variables" );
const Tamrel::InternedString g_interpolationEntry( "interpolation" );
const Tamrel::InternedString g_dataEntry( "data" );
const Tamrel::InternedString g_indicesEntry( "indices" );

} // namespace

TAMREL_DEFINE_ABSTRACT_OBJECT( Primitive, PrimitiveTypeId )

Primitive::Primitive() = default;

Primitive::~Primitive() = default;

bool Primitive::isPrimitiveVariableValid( const PrimitiveVariable &variable ) const
{
    if( !variable.data )
    {
        return false;
    }
    // Depends on the order of the enumerators: one added after FaceVarying would be refused here
    // and in loadMembers.
    if( variable.interpolation <= PrimitiveVariable::Invalid ||
        variable.interpolation > PrimitiveVariable::FaceVarying )
    {
        return false;
    }

    const std::optional<std::size_t> dataSize = Detail::vectorSize( variable.data.get() );
    const std::size_t required = variableSize( variable.interpolation );

    if( variable.indices )
    {
        // Only vectors can be indexed, and every index must land in them.
        if( !dataSize )
        {
            return false;
        }
        const std::vector<int> &indices = variable.indices->readable();
        // With indices it is their number that must match, while the data may have any length they
        // stay within. Six corners sharing four values need six indices, each from 0 to 3.
        return indices.size() == required && Detail::intRange( indices ).within( *dataSize );
    }

    if( variable.interpolation == PrimitiveVariable::Constant )
    {
        // A single value, or a whole array standing as one value.
        return true;
    }
    // Data that is not a vector has no size and so fails for every interpolation but Constant.
    return dataSize && *dataSize == required;
}

// Stops at the first invalid variable; a primitive without variables is valid.
bool Primitive::arePrimitiveVariablesValid() const
{
    for( const auto &[name, variable] : variables )
    {
        if( !isPrimitiveVariableValid( variable ) )
        {
            return false;
        }
    }
    return true;
}

Imath::Box3f Primitive::bound() const
{
    // Imath's default box is empty and stays so if no suitable "P" is found or it holds no points.
    // PointsPrimitive::bound tests for this.
    Imath::Box3f result;
    if( const Tamrel::V3fVectorDataBase *p = variableData<Tamrel::V3fVectorDataBase>( "P" ) )
    {
        for( const Imath::V3f &point : p->readable() )
        {
            result.extendBy( point );
        }
    }
    return result;
}

bool Primitive::isEqualTo( const Tamrel::Object *other ) const
{
    if( !Tamrel::Object::isEqualTo( other ) )
    {
        return false;
    }
    const Primitive *p = static_cast<const Primitive *>( other );
    // Needed before the loop below, which tests only one of its two iterators for the end.
    if( variables.size() != p->variables.size() )
    {
        return false;
    }
    auto it = variables.begin();
    auto otherIt = p->variables.begin();
    // Walks both maps in step, which works because equal sets of names come out in the same order.
    for( ; it != variables.end(); ++it, ++otherIt )
    {
        if( it->first != otherIt->first || it->second != otherIt->second )
        {
            return false;
        }
    }
    return true;
}

void Primitive::hash( Tamrel::MurmurHash &h ) const
{
    Tamrel::Object::hash( h );
    // The count, and the markers written below for missing data or indices, separate variables
    // that would otherwise feed in the same sequence.
    h.append( static_cast<std::uint64_t>( variables.size() ) );
    for( const auto &[name, variable] : variables )
    {
        h.append( name );
        h.append( static_cast<int>( variable.interpolation ) );
        if( variable.data )
        {
            variable.data->hash( h );
        }
        else
        {
            h.append( "null" );
        }
        if( variable.indices )
        {
            variable.indices->hash( h );
        }
        else
        {
            h.append( "unindexed" );
        }
    }
}

std::size_t Primitive::memoryUsage() const
{
    std::size_t result = Tamrel::Object::memoryUsage();
    for( const auto &[name, variable] : variables )
    {
        // Data shared by several variables is counted once for each of them.
        result += sizeof( variable ) + name.capacity();
        if( variable.data )
        {
            result += variable.data->memoryUsage();
        }
        if( variable.indices )
        {
            result += variable.indices->memoryUsage();
        }
    }
    return result;
}

void Primitive::copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context )
{
    Tamrel::Object::copyFrom( other, context );
    const Primitive *p = static_cast<const Primitive *>( other );
    // Cleared first because emplace leaves an existing entry of the same name unchanged.
    variables.clear();
    for( const auto &[name, variable] : p->variables )
    {
        variables.emplace( name, PrimitiveVariable( variable.interpolation, context.copy( variable.data.get() ),
                                                    context.copy( variable.indices.get() ) ) );
    }
}

// Each variable gets a subdirectory under its own name, holding the interpolation, the data and,
// if present, the indices.
void Primitive::saveMembers( Tamrel::Object::SaveContext &context ) const
{
    Tamrel::Object::saveMembers( context );
    Tamrel::IndexedIOPtr container = context.container( staticTypeName(), g_ioVersion );
    Tamrel::IndexedIOPtr variablesDirectory = container->createSubdirectory( g_variablesEntry );
    for( const auto &[name, variable] : variables )
    {
        // loadMembers asks for the data of each variable, so one without data is refused here
        // rather than when the file is read.
        if( !variable.data )
        {
            throw Tamrel::IOException( boost::format( "Primitive : cannot save variable \"%1%\" without data" ) %
                                       name );
        }
        Tamrel::IndexedIOPtr v = variablesDirectory->createSubdirectory( name );
        // The number itself is stored, so the enumerator values are part of the file format.
        v->write( g_interpolationEntry, static_cast<int>( variable.interpolation ) );
        context.save( variable.data.get(), v.get(), g_dataEntry );
        if( variable.indices )
        {
            context.save( variable.indices.get(), v.get(), g_indicesEntry );
        }
    }
}

void Primitive::loadMembers( Tamrel::Object::LoadContext &context )
{
    Tamrel::Object::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );
    Tamrel::ConstIndexedIOPtr variablesDirectory = container->subdirectory( g_variablesEntry );

    Tamrel::IndexedIO::EntryIDList names;
    variablesDirectory->entryIds( names, Tamrel::IndexedIO::Directory );
    // Filled on the side, so that an exception part way leaves the current variables in place.
    PrimitiveVariableMap loaded;
    for( const Tamrel::IndexedIO::EntryID &name : names )
    {
        Tamrel::ConstIndexedIOPtr v = variablesDirectory->subdirectory( name );
        int interpolation = 0;
        v->read( g_interpolationEntry, interpolation );
        // Tested before the cast to the enumeration. Unlike isPrimitiveVariableValid this lets
        // Invalid through, so a variable saved in that state can be loaded again.
        if( interpolation < PrimitiveVariable::Invalid || interpolation > PrimitiveVariable::FaceVarying )
        {
            throw Tamrel::IOException( boost::format( "Primitive : variable \"%1%\" has invalid interpolation %2%" ) %
                                       name % interpolation );
        }
        PrimitiveVariable variable( static_cast<PrimitiveVariable::Interpolation>( interpolation ),
                                    context.load<Tamrel::Data>( v.get(), g_dataEntry ) );
        // Saving leaves this entry out for unindexed variables, so its absence is normal.
        if( v->hasEntry( g_indicesEntry ) )
        {
            variable.indices = context.load<Tamrel::IntVectorData>( v.get(), g_indicesEntry );
        }
        loaded.emplace( name.string(), std::move( variable ) );
    }
    // Lengths are not checked here: variableSize depends on members that the derived classes load
    // only after this method returns.
    variables = std::move( loaded );
}
