// The cloud MCP records as the core hands them over, and the queries of the integrations view.
// The created token's whole text never goes through the query cache: the dialog keeps it.
import { type QueryClient, useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { command } from '../../shared/command';

export interface McpWorkspaceInfo {
  id: string;
  name: string;
  is_personal: boolean;
  mcp_available: boolean;
  reason: string | null;
}

export interface McpSummary {
  server_url: string;
  docs_url: string | null;
  workspaces: McpWorkspaceInfo[];
  connections_count: number;
  tokens_count: number;
}

export interface McpConnection {
  id: number;
  client_name: string | null;
  client_uri?: string | null;
  logo_uri?: string | null;
  scopes?: string[];
  created_at: string;
  last_used_at: string | null;
}

export interface PersonalToken {
  id: number;
  name: string;
  prefix: string;
  scopes?: string[];
  created_at: string;
  last_used_at: string | null;
  expires_at: string;
}

/** The reply of `cloud_mcp_token_create`: the only record with the whole token. */
export interface PersonalTokenCreated {
  id: number;
  name: string;
  prefix: string;
  token: string;
  expires_at: string;
}

export const cloudMcpKeys = {
  all: ['cloud_mcp'] as const,
  summary: ['cloud_mcp', 'summary'] as const,
  connections: ['cloud_mcp', 'connections'] as const,
  tokens: ['cloud_mcp', 'tokens'] as const,
};

export const summaryQuery = {
  queryKey: cloudMcpKeys.summary,
  queryFn: () => command('cloud_mcp_summary'),
  staleTime: 30_000,
  refetchOnWindowFocus: true,
  retry: false,
} as const;

export function connectionsQuery(enabled: boolean) {
  return {
    queryKey: cloudMcpKeys.connections,
    queryFn: () => command('cloud_mcp_connections'),
    enabled,
  };
}

export function tokensQuery(enabled: boolean) {
  return {
    queryKey: cloudMcpKeys.tokens,
    queryFn: () => command('cloud_mcp_tokens'),
    enabled,
  };
}

/** After a change: the lists and the summary's counts are read again. */
export function refreshCloudMcp(client: QueryClient, which: 'tokens' | 'connections' | 'both'): Promise<unknown> {
  const lists =
    which === 'both' ? [cloudMcpKeys.connections, cloudMcpKeys.tokens] : [which === 'tokens' ? cloudMcpKeys.tokens : cloudMcpKeys.connections];
  return Promise.all([...lists, cloudMcpKeys.summary].map((queryKey) => client.invalidateQueries({ queryKey })));
}

/**
 * The summary is read again when the window gains focus and it is older than its 30 s: the
 * query library only watches the page's visibility, and the desktop window stays visible behind
 * others.
 */
export function useSummaryOnFocus(): void {
  const client = useQueryClient();
  useEffect(() => {
    const onFocus = () => {
      const query = client.getQueryCache().find({ queryKey: cloudMcpKeys.summary, exact: true });
      if (query?.isStale()) void client.refetchQueries({ queryKey: cloudMcpKeys.summary, exact: true }, { cancelRefetch: false });
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [client]);
}
