/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The analytics service's project key; analytics stay off without it. */
  readonly VITE_MK_ANALYTICS_KEY?: string;
  /** The analytics service's ingestion endpoint (an https origin the page policy allows). */
  readonly VITE_MK_ANALYTICS_HOST?: string;
}
