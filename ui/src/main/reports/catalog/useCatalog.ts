// The template catalogue as the reports tab reads it: the categories, each category's templates
// and the user's own templates (and, for the dialog, the drafts), all through the shared queries.
import { type QueryClient, useQueries, useQuery } from '@tanstack/react-query';
import { categoriesQuery, categoryTemplatesQuery, draftsQuery, myTemplatesQuery, type TemplateDetail } from '../templateData';
import { type Catalog, buildCatalog, byUiOrder } from './rules';

export interface CatalogRead {
  catalog: Catalog;
  drafts: TemplateDetail[];
  pending: boolean;
  failed: boolean;
  /** Reads every part again. */
  retry: () => void;
}

export function useCatalog(withDrafts: boolean): CatalogRead {
  const categories = useQuery(categoriesQuery());
  const sorted = byUiOrder(categories.data);
  const perCategory = useQueries({
    queries: sorted.map((c) => ({ ...categoryTemplatesQuery(c.slug), enabled: categories.isSuccess })),
  });
  const mine = useQuery(myTemplatesQuery());
  const drafts = useQuery({ ...draftsQuery(), enabled: withDrafts });
  const parts = [categories, ...perCategory, mine, ...(withDrafts ? [drafts] : [])];
  const bySlug = new Map(sorted.map((c, i) => [c.slug, perCategory[i]?.data] as const));
  return {
    catalog: buildCatalog(sorted, bySlug, mine.data),
    drafts: withDrafts && Array.isArray(drafts.data) ? drafts.data : [],
    pending: parts.some((q) => q.isPending),
    failed: parts.some((q) => q.isError),
    retry: () => {
      for (const q of parts) void q.refetch();
    },
  };
}

/** The catalogue once every part is read (the cached parts while they are fresh). */
export async function readCatalog(client: QueryClient): Promise<Catalog> {
  const categories = byUiOrder(await client.fetchQuery(categoriesQuery()));
  const [lists, mine] = await Promise.all([
    Promise.all(categories.map((c) => client.fetchQuery(categoryTemplatesQuery(c.slug)))),
    client.fetchQuery(myTemplatesQuery()),
  ]);
  return buildCatalog(categories, new Map(categories.map((c, i) => [c.slug, lists[i]] as const)), mine);
}
