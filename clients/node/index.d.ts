// Type declarations for the ES module entry: the same as the CommonJS one's.
export * from './index.cjs';
