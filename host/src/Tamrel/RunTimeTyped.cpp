/*
 * Keeps one process-wide table of class ids, names and base ids, and answers questions about
 * inheritance by following the base ids upwards. registerType() fills both maps under an exclusive
 * lock, while lookups take a shared one. Lookups that find nothing return InvalidTypeId, an empty
 * string or an empty list and do not throw. Functions that combine several lookups let each take
 * and release the lock by itself, since a thread must not lock the mutex again while holding it.
 */
#include "Tamrel/RunTimeTyped.h"

#include "Tamrel/Message.h"

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Tamrel
{

namespace
{

struct TypeInfo
{
    std::string name;
    // InvalidTypeId marks a class without a base and ends the walk upwards.
    TypeId base;
};

// Filled by the static registration objects of every library as it loads,
// and only read afterwards; the lock covers libraries loaded later on
// another thread.
struct Registry
{
    std::shared_mutex mutex;
    // A std::map keeps its entries in place when others are inserted, which typeNameFromTypeId()
    // relies on when it hands out a pointer to a stored name.
    std::map<TypeId, TypeInfo> byId;
    std::map<std::string, TypeId> byName;
};

Registry &registry()
{
    // Created on first use, so registration objects can run in any order across source files; C++
    // makes this initialization thread safe.
    static Registry *g_registry = new Registry; // never destroyed: used from static destructors too
    return *g_registry;
}

// The caller must hold the lock on `r`; the entry itself stays valid afterwards.
const TypeInfo *findInfo( const Registry &r, TypeId typeId )
{
    auto it = r.byId.find( typeId );
    return it == r.byId.end() ? nullptr : &it->second;
}

const RunTimeTyped::TypeDescription<RunTimeTyped> g_runTimeTypedDescription;

} // namespace

TypeId RunTimeTyped::typeId() const
{
    return staticTypeId();
}

const char *RunTimeTyped::typeName() const
{
    return staticTypeName();
}

bool RunTimeTyped::isInstanceOf( TypeId typeId ) const
{
    return typeId == staticTypeId();
}

bool RunTimeTyped::isInstanceOf( const char *typeName ) const
{
    return sameTypeName( typeName, staticTypeName() );
}

TypeId RunTimeTyped::staticTypeId()
{
    return RunTimeTypedTypeId;
}

const char *RunTimeTyped::staticTypeName()
{
    return "RunTimeTyped";
}

TypeId RunTimeTyped::baseTypeId()
{
    return InvalidTypeId;
}

const char *RunTimeTyped::baseTypeName()
{
    return "";
}

// InvalidTypeId can mean either an unknown id or a class that has no base.
TypeId RunTimeTyped::baseTypeId( TypeId typeId )
{
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock( r.mutex );
    const TypeInfo *info = findInfo( r, typeId );
    return info ? info->base : InvalidTypeId;
}

const char *RunTimeTyped::baseTypeName( const char *typeName )
{
    return typeNameFromTypeId( baseTypeId( typeIdFromTypeName( typeName ) ) );
}

// Lists the nearest base first and leaves out the class itself. For C derived from B derived from
// A, the ids of C give { B, A }.
std::vector<TypeId> RunTimeTyped::baseTypeIds( TypeId typeId )
{
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock( r.mutex );
    std::vector<TypeId> result;
    const TypeInfo *info = findInfo( r, typeId );
    // The walk is bounded by the number of classes, so that a (wrong)
    // registration cycle cannot loop for ever.
    while( info && info->base != InvalidTypeId && result.size() <= r.byId.size() )
    {
        // Added before it is looked up, so a base that was never registered still appears, as the
        // last entry.
        result.push_back( info->base );
        info = findInfo( r, info->base );
    }
    return result;
}

std::vector<TypeId> RunTimeTyped::derivedTypeIds( TypeId typeId )
{
    // The ids are copied out and the lock released, because inheritsFrom() locks the same mutex
    // again for every candidate.
    std::vector<TypeId> all;
    {
        Registry &r = registry();
        std::shared_lock<std::shared_mutex> lock( r.mutex );
        for( const auto &entry : r.byId )
        {
            all.push_back( entry.first );
        }
    }
    std::vector<TypeId> result;
    for( TypeId candidate : all )
    {
        if( inheritsFrom( candidate, typeId ) )
        {
            result.push_back( candidate );
        }
    }
    return result;
}

// A class does not count as inheriting from itself, so derivedTypeIds() leaves out the class asked
// about too.
bool RunTimeTyped::inheritsFrom( TypeId typeId, TypeId baseTypeId )
{
    for( TypeId base : baseTypeIds( typeId ) )
    {
        if( base == baseTypeId )
        {
            return true;
        }
    }
    return false;
}

bool RunTimeTyped::inheritsFrom( const char *typeName, const char *baseTypeName )
{
    const TypeId base = typeIdFromTypeName( baseTypeName );
    return base != InvalidTypeId && inheritsFrom( typeIdFromTypeName( typeName ), base );
}

TypeId RunTimeTyped::typeIdFromTypeName( const char *typeName )
{
    // find() would build a std::string from the pointer, which must not be null.
    if( !typeName )
    {
        return InvalidTypeId;
    }
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock( r.mutex );
    auto it = r.byName.find( typeName );
    return it == r.byName.end() ? InvalidTypeId : it->second;
}

const char *RunTimeTyped::typeNameFromTypeId( TypeId typeId )
{
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock( r.mutex );
    const TypeInfo *info = findInfo( r, typeId );
    // Entries are never removed or changed, so the text stays valid.
    return info ? info->name.c_str() : "";
}

// The first registration wins. Repeating the same id, name and base is silently accepted; reusing
// an id with another name or base, or a name with another id, is reported and leaves both maps as
// they were.
void RunTimeTyped::registerType( TypeId typeId, const char *typeName, TypeId baseTypeId )
{
    const std::string name = typeName ? typeName : "";
    Registry &r = registry();
    std::string clash;
    {
        std::unique_lock<std::shared_mutex> lock( r.mutex );
        auto idIt = r.byId.find( typeId );
        auto nameIt = r.byName.find( name );
        if( idIt != r.byId.end() )
        {
            if( idIt->second.name != name || idIt->second.base != baseTypeId )
            {
                clash = ( boost::format( "type id %1% is registered as \"%2%\"; not registering \"%3%\"" ) % typeId %
                          idIt->second.name % name )
                            .str();
            }
        }
        else if( nameIt != r.byName.end() )
        {
            clash = ( boost::format( "type name \"%1%\" is registered with id %2%; not registering id %3%" ) % name %
                      nameIt->second % typeId )
                        .str();
        }
        else
        {
            // Both maps change under one lock, so readers never see an id without its name.
            r.byId.emplace( typeId, TypeInfo{ name, baseTypeId } );
            r.byName.emplace( name, typeId );
        }
    }
    // Reported after the lock is released, so that a message handler may itself ask about types
    // without blocking on the registry.
    if( !clash.empty() )
    {
        msg( MessageLevel::Error, "RunTimeTyped::registerType", clash );
    }
}

// Null equals nothing, not even another null.
bool RunTimeTyped::sameTypeName( const char *a, const char *b )
{
    return a && b && std::strcmp( a, b ) == 0;
}

} // namespace Tamrel
