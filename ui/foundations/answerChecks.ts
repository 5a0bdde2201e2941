// Checks of a command's answer before a view trusts its shape.
export const isList = <T>(value: unknown): value is T[] => Array.isArray(value);
export const isRecord = <T>(value: unknown): value is T =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
