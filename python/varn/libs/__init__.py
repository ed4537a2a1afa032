"""Native libraries of varn; `attrs` is the compiled extension module beside this file."""
