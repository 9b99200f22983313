#ifndef TAMREL_TESTS_SKINNEDTRIANGLE_H
#define TAMREL_TESTS_SKINNEDTRIANGLE_H

// A triangle skinned by a skeleton of two joints, as `.usda` text: the
// skeleton root holds the skeleton, its animation and the mesh, bound to
// the first joint at two corners and to the second at the third.

#include <string>

namespace TestSupport
{

/// The skeleton root `name` at the top of a layer (its path /name), its
/// children "skel", "anim" (whose `joints`, and their animated values,
/// `animation` gives) and "mesh". Without `restTransforms` an animation
/// that leaves a joint out gives the joint no transform.
inline std::string skinnedTriangle( const std::string &name, const std::string &animation, bool restTransforms )
{
    const std::string identity = "((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))";
    const std::string up = "((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1))";
    return R"(def SkelRoot ")" + name + R"(" (
    prepend apiSchemas = ["SkelBindingAPI"]
)
{
    rel skel:skeleton = </)" +
           name + R"(/skel>
    rel skel:animationSource = </)" +
           name + R"(/anim>
    def Skeleton "skel"
    {
        uniform token[] joints = ["a", "a/b"]
        uniform matrix4d[] bindTransforms = [)" +
           identity + ", " + up + "]\n" +
           ( restTransforms ? "        uniform matrix4d[] restTransforms = [" + identity + ", " + up + "]\n" : "" ) +
           R"(    }
    def SkelAnimation "anim"
    {
)" + animation +
           R"(
    }
    def Mesh "mesh" (
        prepend apiSchemas = ["SkelBindingAPI"]
    )
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 2, 0)]
        float3[] extent = [(0, 0, 0), (1, 2, 0)]
        int[] primvars:skel:jointIndices = [0, 0, 1] (
            interpolation = "vertex"
            elementSize = 1
        )
        float[] primvars:skel:jointWeights = [1, 1, 1] (
            interpolation = "vertex"
            elementSize = 1
        )
    }
}
)";
}

/// A layer holding the skinned triangle /root, animated at frames 1 and 3 of
/// 24 a second, whose animation leaves its second joint without a transform
/// and which has no rest transforms to fill it in: USD's skinning and bounds
/// of it fail, while USD's baking reads the file.
inline std::string sparseSkeletonLayer()
{
    return R"(#usda 1.0
(
    startTimeCode = 1
    endTimeCode = 3
    timeCodesPerSecond = 24
)
)" + skinnedTriangle( "root", R"(        uniform token[] joints = ["a"]
        float3[] translations.timeSamples = { 1: [(0, 0, 0)], 3: [(1, 0, 0)] }
        quatf[] rotations = [(1, 0, 0, 0)]
        half3[] scales = [(1, 1, 1)])",
                      false );
}

} // namespace TestSupport

#endif // TAMREL_TESTS_SKINNEDTRIANGLE_H
