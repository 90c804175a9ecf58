"""Key resolvers: turn the keys of a distillation mapping into graph nodes or submodules."""
