"""The varn namespace: varn.libs.attrs is the structural attribute check module."""
