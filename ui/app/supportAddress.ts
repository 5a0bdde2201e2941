// The address problem reports go to: a build setting (VELMARINTH_SUPPORT_ADDRESS), written in by Vite.
declare const __VLM_SUPPORT_ADDRESS__: string;

export const SUPPORT_ADDRESS: string = __VLM_SUPPORT_ADDRESS__;
