# Sourced by the build scripts: ccache (when installed) then hits across clones and worktrees,
# since paths inside the tree are hashed relative to it and the build folder is left out.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$raiz}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
