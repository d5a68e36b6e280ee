// Placeholder so the target exists before its first source lands.
